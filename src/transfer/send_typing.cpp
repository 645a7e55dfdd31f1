#include "transfer/send_typing.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/held_line.h"
#include "link/guard.h"
#include "link/port_settings.h"
#include "link/shell_session.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "transfer/pack.h"
#include "transfer/progress.h"
#include "transfer/send_stream.h"

namespace vni {

namespace {

// How far ahead of the line the send writes: so little that a stop overtakes what was
// written within a fraction of a second, enough that the line never waits for vni.
constexpr size_t kChunk = 64;
constexpr double kAheadSeconds = 0.15;
// Row 1 is renewed this often while the program goes out.
constexpr int64_t kProgressNanos = 250'000'000;

// Makes the program's bytes for the server's reader, each line with the mark in front and
// ended as SendLine ends one: plain, with the bytes its terminal would act on quoted; or
// packed, the lines as the server's file holds them (each followed by LF) deflated and
// written as short base64 lines, which need no quoting and never come near the terminal's
// line limit. What is made waits here until the line has room for it.
class Typist {
 public:
  // `size`: the bytes the server's file will hold, for the xz dictionary. `raw_count`: the
  // packed stream goes raw, exactly this many bytes of it and nothing after them (0:
  // base64), in sections of `section` bytes (see RawSectionHeader).
  Typist(std::string_view line_end, bool packed, PackFormat format, uint64_t size,
         uint64_t raw_count, size_t section)
      : line_end_(line_end),
        packed_(packed),
        raw_(raw_count > 0),
        section_(section),
        cap_(raw_count > 0 ? RawSectionedSize(raw_count, section) : UINT64_MAX),
        encoder_(format, size, raw_) {}
  void Piece(std::string_view piece, bool line_ends) {
    if (raw_) {
      encoder_.Feed(piece, encoded_);
      if (line_ends) encoder_.Feed("\n", encoded_);
      TakeSections(false);
      return;
    }
    if (packed_) {
      encoder_.Feed(piece, encoded_);
      if (line_ends) encoder_.Feed("\n", encoded_);
      TakeEncoded();
      return;
    }
    if (at_line_start_) out_.push_back(kProgramLineMark);
    AppendForTerminal(piece, out_);
    at_line_start_ = line_ends;
    if (line_ends) out_.append(line_end_);
  }
  // The end line follows the program.
  void Finish() {
    if (raw_) {
      encoder_.Finish(encoded_);
      TakeSections(true);
      out_.append(RawSectionHeader(0));
      section_ends_.push_back(made_ + out_.size());
      finished_ = true;
      return;
    }
    if (packed_) {
      encoder_.Finish(encoded_);
      TakeEncoded();
    }
    out_.append(kEndLine);
    out_.append(line_end_);
  }
  // Bytes made and not yet written (a raw stream never more than its count), and all that
  // were made.
  size_t Waiting() const {
    const uint64_t written = made_ + next_;
    return static_cast<size_t>(
        std::min<uint64_t>(out_.size() - next_, cap_ - std::min(cap_, written)));
  }
  uint64_t Made() const { return made_ + out_.size(); }
  // A raw stream stopped: the section under way goes out whole, then the stop's header,
  // so that the server's read ends at once (nothing more where that section was the end).
  void Stop(SerialLine& line) {
    if (!raw_) return;
    const uint64_t written = made_ + next_;
    while (!section_ends_.empty() && section_ends_.front() < written) section_ends_.pop_front();
    if (section_ends_.empty() || passed_ == written) {
      line.SendText(RawSectionHeader(kRawStop));
      return;
    }
    const uint64_t end = section_ends_.front();
    WriteTo(line, static_cast<size_t>(end - written));
    if (!(finished_ && section_ends_.size() == 1)) line.SendText(RawSectionHeader(kRawStop));
  }
  // Writes up to `most` of the waiting bytes.
  void WriteTo(SerialLine& line, size_t most) {
    const size_t n = std::min(most, Waiting());
    line.SendText(std::string_view(out_).substr(next_, n));
    next_ += n;
    // The ends of the sections gone out are no longer needed.
    while (!section_ends_.empty() && section_ends_.front() <= made_ + next_) {
      passed_ = section_ends_.front();
      section_ends_.pop_front();
    }
    if (next_ == out_.size() || next_ >= 4096) {
      made_ += next_;
      out_.erase(0, next_);
      next_ = 0;
    }
  }

 private:
  // Moves whole sections of the encoded bytes to what is written, with their headers, and
  // with `all` the last short one too.
  void TakeSections(bool all) {
    size_t begin = 0;
    while (encoded_.size() - begin >= section_ || (all && begin < encoded_.size())) {
      const size_t n = std::min(section_, encoded_.size() - begin);
      out_.append(RawSectionHeader(static_cast<uint16_t>(n)));
      out_.append(encoded_, begin, n);
      section_ends_.push_back(made_ + out_.size());
      begin += n;
    }
    encoded_.erase(0, begin);
  }
  void TakeEncoded() {
    size_t begin = 0;
    for (size_t end; (end = encoded_.find('\n', begin)) != std::string::npos; begin = end + 1) {
      out_.push_back(kProgramLineMark);
      out_.append(encoded_, begin, end - begin);
      out_.append(line_end_);
    }
    encoded_.erase(0, begin);
  }
  const std::string line_end_;
  const bool packed_;
  const bool raw_;
  const size_t section_;
  const uint64_t cap_;
  bool finished_ = false;
  std::deque<uint64_t> section_ends_;  // where each section made ends, in the whole stream
  uint64_t passed_ = 0;                // the end of the last section written whole
  bool at_line_start_ = true;
  PackEncoder encoder_;
  std::string encoded_, out_;
  size_t next_ = 0;    // the first byte of out_ not yet written
  uint64_t made_ = 0;  // bytes made and dropped from out_
};

// The program's lines on the screen from row 3 on, at the pace the line carries them: a
// reader of its own goes as far into the local file as the share of the wire gone says,
// so that the screen follows the line also where the packed form comes in bursts. Row 1
// is put back in the same update as a scroll that took it away.
class ShownProgram {
 public:
  ShownProgram(Program& program, StatusRow& status)
      : console_(program.console), status_(status), line_(program.console) {}
  // Only the screen needs this reader: one that cannot be opened shows nothing.
  void Open(const std::string& host_path) { open_ = reader_.Open(host_path) == 0; }
  // Shows the program up to `bytes` of the server's form (each line followed by LF).
  void ShowUpTo(uint64_t bytes) {
    std::string piece;
    bool line_ends = false;
    int error = 0;
    while (open_ && shown_ < bytes) {
      if (!reader_.ReadPiece(piece, line_ends, &error)) {
        open_ = false;
        break;
      }
      shown_ += piece.size() + (line_ends ? 1 : 0);
      const Console::UpdateGroup group(console_);
      line_.Add(piece);
      if (line_ends) line_.End();
      if (console_.OutputRow() == kRows) status_.Repaint();  // the screen may have scrolled
    }
  }
  void Close() {
    if (open_) reader_.Close();
    open_ = false;
  }
  ~ShownProgram() { Close(); }
  ShownProgram(const ShownProgram&) = delete;
  ShownProgram& operator=(const ShownProgram&) = delete;

 private:
  Console& console_;
  StatusRow& status_;
  HeldLine line_;
  TextReader reader_;
  bool open_ = false;
  uint64_t shown_ = 0;
};

}  // namespace

Typed TypeProgram(Program& program, const std::string& host_path, TextReader& reader,
                  TakeReply& reply, bool packed, PackFormat format, uint64_t size, uint64_t wire,
                  bool raw, StatusRow& status) {
  Typed typed;
  SerialLine& line = program.line;
  Console& console = program.console;
  const size_t section = RawSectionSize(LineRateOf(program.settings.PortSpec));
  Typist typist(line.LineEnd(), packed, format, size, raw ? wire : 0, section);
  // A raw stream has no end line after it, but its sections' headers and its end.
  const uint64_t tail =
      raw ? RawSectionedSize(wire, section) - wire : kEndLine.size() + line.LineEnd().size();
  ShownProgram shown(program, status);
  shown.Open(host_path);
  const double byte_seconds = WireSeconds(program, 1);
  const auto ahead = std::max(kChunk, static_cast<size_t>(kAheadSeconds / byte_seconds));
  const uint64_t began = line.BytesWritten();
  int64_t last_progress = 0;
  std::string piece;
  bool line_ends = false;
  bool read_all = false;
  auto progress = [&](size_t unsent) {
    const uint64_t written = line.BytesWritten() - began;
    const uint64_t carried = written - std::min<uint64_t>(written, unsent);
    // The measured size on the line, or what was made of it where quoting made it more.
    const uint64_t whole = std::max<uint64_t>(wire + tail, raw ? 0 : typist.Made());
    const uint64_t left = whole - std::min(whole, carried);
    status.Progress(carried, whole, byte_seconds * static_cast<double>(left));
    shown.ShowUpTo(whole == 0 ? size
                              : static_cast<uint64_t>(static_cast<double>(size) *
                                                      static_cast<double>(carried) /
                                                      static_cast<double>(whole)));
    last_progress = MonotonicNanos();
  };
  progress(0);
  for (;;) {
    // The server says nothing while its reader takes the program, unless something went
    // wrong: then stop typing.
    if (!reply.Poll() || reply.Troubled()) break;
    if (console.KeyWaiting()) {
      typed.stopped = true;
      if (raw) typist.Stop(line);
      break;
    }
    while (!read_all && typist.Waiting() < kChunk) {
      if (!reader.ReadPiece(piece, line_ends, &typed.error)) {
        read_all = true;
        if (typed.error == 0) typist.Finish();
        break;
      }
      typed.sum.Update(piece);
      typist.Piece(piece, line_ends);
      if (line_ends) {
        typed.sum.Update("\n");
        ++typed.lines;
      }
    }
    if (typed.error != 0) break;
    size_t unsent = line.Unsent();
    if (typist.Waiting() > 0 && unsent < ahead) {
      typist.WriteTo(line, kChunk);
      unsent = line.Unsent();
    }
    const bool done = read_all && typist.Waiting() == 0;
    if (done || MonotonicNanos() - last_progress >= kProgressNanos) progress(unsent);
    if (done) {
      typed.whole = true;
      break;
    }
    if (unsent >= ahead) {
      // The line has enough to do: rest until about half of the lead is left.
      const double rest = byte_seconds * static_cast<double>(unsent - ahead / 2);
      console.Rest(std::chrono::milliseconds(std::clamp(static_cast<int>(rest * 1000), 1, 50)));
    }
  }
  if (typed.whole) shown.ShowUpTo(UINT64_MAX);  // the last lines, as the reader sees the end
  typed.bytes_sent = line.BytesWritten() - began;
  return typed;
}

}  // namespace vni
