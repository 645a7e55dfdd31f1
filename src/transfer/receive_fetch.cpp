#include "transfer/receive_fetch.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/held_line.h"
#include "link/checksum.h"
#include "link/conversation.h"
#include "link/eight_bit.h"
#include "link/exchange.h"
#include "link/guard.h"
#include "link/protocol.h"
#include "link/shell_session.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "source/source.h"
#include "transfer/pack.h"
#include "transfer/progress.h"

namespace vni {

namespace {

// The server is taken to stall when it has sent nothing for this long while the program
// is not complete; the operator is then told what vni waits for. The wait goes on.
constexpr Duration kStall = 3s;
// A raw stream that has been silent this long short of its count is taken to have lost
// bytes: tried again, in base64.
constexpr Duration kRawStall = 5s;

// The most of lsblk's output that a receive keeps for the probe of the stick after it.
constexpr size_t kProbeKeep = 65536;

// The lines of the program as they arrive, in the server file's own bytes: each non-empty
// line goes to the staging file with CR LF and to the screen, in pieces, so a line of any
// length costs bounded memory. CR and LF both end a line; an empty line is skipped.
class ProgramLines {
 public:
  ProgramLines(Program& program, TextWriter& staging, StatusRow& status)
      : program_(program), staging_(staging), status_(status) {}
  ProgramLines(const ProgramLines&) = delete;  // the screen's holding points back at it
  ProgramLines& operator=(const ProgramLines&) = delete;

  void Feed(std::string_view bytes) {
    size_t begin = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\r' || bytes[i] == '\n') {
        Piece(bytes.substr(begin, i - begin));
        EndLine();
        begin = i + 1;
      }
    }
    Piece(bytes.substr(begin));
  }
  // The end of the file ends a last line that has no line end of its own.
  void Finish() { EndLine(); }
  long Lines() const { return lines_; }

 private:
  void Piece(std::string_view piece) {
    if (piece.empty()) return;
    in_line_ = true;
    if (int e = staging_.Write(piece); e != 0) program_.errors.Raise(e, Place::kStagingWrite);
    shown_.Add(piece);
  }
  void EndLine() {
    if (!in_line_) return;
    in_line_ = false;
    ++lines_;
    if (int e = staging_.Write("\r\n"); e != 0) program_.errors.Raise(e, Place::kStagingWrite);
    shown_.End();
  }

  Program& program_;
  TextWriter& staging_;
  StatusRow& status_;
  // Each write of the text and, when it scrolled the screen, the loading message put back
  // on row 1 are shown together.
  HeldLine shown_{program_.console, [this] {
                    if (program_.console.OutputRow() == kRows) status_.Repaint();
                  }};
  bool in_line_ = false;
  long lines_ = 0;
};

// The bytes between the tokens of the fetch, turned into the program's own bytes: the
// terminal's form of the file read back (CR LF as LF), or a packed stream decoded. The
// program's bytes go to the checksum and the lines.
class ProgramStream {
 public:
  // `size`: the program's size as the server announced it. `raw_count`: the bytes of a
  // packed stream that comes raw (the eight-bit form), 0 for one in base64.
  ProgramStream(bool packed, PackFormat format, uint64_t size, uint64_t raw_count, ServerSum& sum,
                ProgramLines& lines)
      : packed_(packed),
        size_(size),
        raw_left_(raw_count),
        sum_(sum),
        lines_(lines),
        decoder_(format, raw_count > 0) {}
  // The raw stream's bytes still to come; the caller hands them over unparsed, each byte
  // value being data.
  uint64_t RawLeft() const { return raw_left_; }

  // Takes the program's part of `out`; what follows the program in the reply (the probe
  // of the stick, from its RS line on) is kept aside (After). A plain program ends after
  // its announced size (what the server's cat printed of it, with each CR LF read back as
  // LF), a packed one at the first RS, which base64 never writes. False once a packed
  // stream is damaged.
  bool Feed(std::string_view out) {
    if (!ended_) {
      const bool raw = raw_left_ > 0;
      const size_t take = raw       ? static_cast<size_t>(std::min<uint64_t>(raw_left_, out.size()))
                          : packed_ ? out.find(kTokenByte)
                                    : TakePlain(out);
      const std::string_view program = out.substr(0, take);
      wire_ += program.size();
      out.remove_prefix(program.size());
      if (raw) raw_left_ -= program.size();
      ended_ = raw ? raw_left_ == 0 : !out.empty();
      if (packed_ && !decoder_.Feed(program, [this](std::string_view b) { Take(b); })) {
        return false;
      }
    }
    // Kept whole or not at all.
    if (after_whole_ && after_.size() + out.size() <= kProbeKeep) {
      after_.append(out);
    } else {
      after_whole_ = false;
      after_.clear();
    }
    return true;
  }
  // What followed the program, and whether all of it was kept.
  std::string& After() { return after_; }
  bool AfterWhole() const { return after_whole_; }
  // False when a packed stream did not end whole.
  bool Finish() {
    if (!packed_) {
      file_.clear();
      server_form_.Finish(file_);
      Take(file_);
    }
    lines_.Finish();
    return !packed_ || decoder_.Finish();
  }
  // How much of the line the rest of a program of `total` bytes will take.
  uint64_t WireLeft(uint64_t total) const {
    const uint64_t done = sum_.Size();
    const uint64_t left = total > done ? total - done : 0;
    return done == 0 ? left : left * wire_ / done;
  }
  // The first bytes of what arrived, for the words of a cat that failed.
  const std::string& Head() const { return head_; }

 private:
  // Feeds the plain program's part of `out` and gives its length.
  size_t TakePlain(std::string_view out) {
    // Each byte of the line makes at most one of the file, and a held CR one more.
    if (sum_.Size() + out.size() + 1 < size_) {
      FeedPlain(out);
      return out.size();
    }
    size_t take = 0;
    while (take < out.size() && sum_.Size() < size_) {
      // A CR held as the last byte stays a CR unless the LF of a CR LF follows.
      if (server_form_.Holding() && sum_.Size() + 1 == size_ && out[take] != '\n') {
        file_.clear();
        server_form_.Finish(file_);
        Take(file_);
        break;
      }
      FeedPlain(out.substr(take++, 1));
    }
    return take;
  }
  void FeedPlain(std::string_view wire) {
    file_.clear();
    server_form_.Feed(wire, file_);
    Take(file_);
  }
  void Take(std::string_view bytes) {
    if (head_.size() < kReplyKeep) head_.append(bytes.substr(0, kReplyKeep - head_.size()));
    sum_.Update(bytes);
    lines_.Feed(bytes);
  }
  const bool packed_;
  const uint64_t size_;
  uint64_t raw_left_;
  bool ended_ = false;  // the program's part is over
  std::string after_;
  bool after_whole_ = true;
  ServerSum& sum_;
  ProgramLines& lines_;
  ServerFormReader server_form_;
  PackDecoder decoder_;
  std::string file_, head_;
  uint64_t wire_ = 0;
};

// The command that prints the program (the reader's step vf), after a line with its sum and
// size as it stands and one that says how it follows: packed when the server has the
// tools, the operator allows it and the program is big enough to gain, as xz where the
// server has it and that is the shorter. One command, one round trip. A file that cannot
// be read there is refused with cat's own words.
std::string FetchCommand(const Program& program, const std::string& path) {
  const bool may_pack = program.shell.has_pack && program.settings.PackAllowed;
  return WithStickProbe(program, FetchStep(path, may_pack ? kPackFrom : 0,
                                           may_pack && program.shell.has_xz && XzBuiltIn(),
                                           may_pack && program.shell.eight_bit));
}

// The two lines in front of the program: its sum and size, and how it follows.
class FetchHeader {
 public:
  // Takes header bytes from the front of `out`; true once the header is complete (what
  // is left in `out` is the program). Fails() when the output is not a header at all (the
  // server's words for a file it cannot read).
  bool Take(std::string_view& out) {
    while (!out.empty() && !form_ && !failed_) {
      const char c = out.front();
      out.remove_prefix(1);
      if (raw_.size() < kReplyKeep) raw_.push_back(c);
      if (c != '\n') {
        if (line_.size() < 200) line_.push_back(c);
        continue;
      }
      if (!head_) {
        head_ = ParseProgramHead(line_);
        failed_ = !head_;
      } else {
        form_ = ParseProgramForm(line_);
        failed_ = !form_;
      }
      line_.clear();
    }
    return form_.has_value();
  }
  bool Fails() const { return failed_; }
  // Everything the header took, for the server's words when it was none.
  const std::string& Raw() const { return raw_; }
  bool Packed() const { return form_ && form_->packing != Packing::kText; }
  PackFormat Format() const {
    return form_ && form_->packing == Packing::kXz ? PackFormat::kXz : PackFormat::kGzip;
  }
  // The bytes of a packed stream that follows raw; 0 for base64.
  uint64_t RawCount() const { return form_ ? form_->raw_count : 0; }
  const std::string& Sum() const { return head_->sum; }
  uint64_t Size() const { return head_ ? head_->size : 0; }

 private:
  std::string line_, raw_;
  std::optional<ProgramHead> head_;
  std::optional<ProgramForm> form_;
  bool failed_ = false;
};

// The reply of the fetch as it streams: the header, then the program into its stream (a
// raw one unparsed), or the server's words where there was no header.
class FetchReply : public ReplySink {
 public:
  FetchReply(ServerSum& sum, ProgramLines& lines) : sum_(sum), lines_(lines) {}

  bool Output(std::string_view out) override {
    const bool failed_before = header_.Fails();
    if (!stream_ && !failed_before && header_.Take(out)) {
      stream_.emplace(header_.Packed(), header_.Format(), header_.Size(), header_.RawCount(), sum_,
                      lines_);
    }
    if (header_.Fails()) {
      // The server's words, from their first byte on.
      if (!failed_before) words_ = header_.Raw();
      if (failed_before || !out.empty()) {
        words_.append(out.substr(0, kReplyKeep - std::min(kReplyKeep, words_.size())));
      }
      return true;
    }
    return !stream_ || stream_->Feed(out);
  }
  uint64_t RawWanted() const override { return stream_ ? stream_->RawLeft() : 0; }
  bool Raw(std::string_view bytes) override { return stream_->Feed(bytes); }

  const FetchHeader& Header() const { return header_; }
  std::optional<ProgramStream>& Stream() { return stream_; }
  std::string& Words() { return words_; }

 private:
  ServerSum& sum_;
  ProgramLines& lines_;
  FetchHeader header_;
  std::optional<ProgramStream> stream_;
  std::string words_;
};

}  // namespace

FetchResult FetchOnce(Program& program, const std::string& path, TextWriter& staging,
                      StatusRow& status) {
  FetchResult result;
  program.shell.stick_probe.reset();  // only a probe that came with this reply is used
  Exchange fetch(program, FetchCommand(program, path));
  program.errors.SetRemoteCleanup([&program] { Resync(program); });
  ServerSum sum;
  ProgramLines lines(program, staging, status);
  FetchReply reply(sum, lines);
  const FetchHeader& header = reply.Header();
  std::optional<ProgramStream>& stream = reply.Stream();
  Console& console = program.console;

  // Any key stops the fetch (the server's command is interrupted, and the key stays
  // waiting). The receive waits as long as the server sends; its silence decides only
  // where the reply cannot go on: a damaged end once the line has gone quiet after it, a
  // program whole but for its end, a raw stream that stopped short of its count (its end
  // came as data), a shell that started anew (a getty brought a fresh login: what came
  // last is its prompt, and the reader is gone).
  bool fresh_shell = false;
  Waits waits;
  waits.quiet = Duration::max();
  waits.in_handfuls = true;
  waits.stop = [&] { return console.KeyWaiting(); };
  waits.give_up = [&](Duration silent) {
    if ((stream && sum.Size() >= header.Size() && silent >= kStall) ||
        (stream && stream->RawLeft() > 0 && silent >= kRawStall)) {
      return true;
    }
    if (silent >= kStall && fetch.EndsLikePrompt()) return fresh_shell = true;
    if (silent >= kStall) {
      status.Stalled(sum.Size(), stream ? std::optional<uint64_t>(header.Size()) : std::nullopt);
    }
    return false;
  };
  uint64_t shown = 0;
  const Ending ending = fetch.Read(reply, waits, [&] {
    if (stream && sum.Size() != shown) {
      shown = sum.Size();
      status.Progress(sum.Size(), header.Size(),
                      WireSeconds(program, stream->WireLeft(header.Size())));
    }
    return false;
  });
  if (ending == Ending::kEnded && stream) {
    KeepStickProbe(program, stream->After(), stream->AfterWhole());
  }
  program.errors.SetRemoteCleanup(nullptr);
  if (fresh_shell) {
    SetUpGuard(program, false);
  } else if (ending != Ending::kEnded && ending != Ending::kLineFailed) {
    Resync(program);
  }
  if (ending == Ending::kStopped) {
    result.outcome = Fetch::kStopped;
    return result;
  }
  if (ending == Ending::kEnded && fetch.Status() != 0 && !stream) {
    // The server could not read the file: its words are the reply, not a program. The
    // probe of the stick follows them.
    std::string& words = reply.Words();
    KeepStickProbe(program, words, words.size() < kReplyKeep);
    result.outcome = Fetch::kRefused;
    result.reply = ReadableText(words);
    if (result.reply.empty()) result.reply = "status " + std::to_string(fetch.Status());
    return result;
  }
  result.raw = stream && header.RawCount() > 0;
  // A line that failed is judged by what came.
  const bool read = ending == Ending::kEnded || (ending == Ending::kLineFailed && fetch.Ended());
  const bool whole = read && stream && stream->RawLeft() == 0 && stream->Finish();
  // Counted after Finish, which ends a last line that has no line end of its own.
  result.lines = lines.Lines();
  if (!whole || fetch.Status() != 0 || sum.Text(program.shell.sum_kind) != header.Sum() ||
      sum.Size() != header.Size()) {
    result.outcome = Fetch::kCheckFailed;
    return result;
  }
  result.outcome = Fetch::kComplete;
  result.checked = true;
  return result;
}

}  // namespace vni
