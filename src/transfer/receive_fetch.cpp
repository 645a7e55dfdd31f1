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
#include "link/guard.h"
#include "link/shell_session.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "source/source.h"
#include "transfer/pack.h"
#include "transfer/progress.h"

namespace vni {

namespace {

// While fewer than this many bytes come at a time, the reader rests a moment between reads,
// so the line's bytes are handled in handfuls; the keyboard stays watched meanwhile.
constexpr size_t kHandful = 64;
constexpr std::chrono::milliseconds kHandfulRest{8};

// Bytes taken from the line between two looks at the keyboard.
constexpr int kBytesPerPass = 256;

// The server is taken to stall when it has sent nothing for this long while the program
// is not complete; the operator is then told what vni waits for. The wait goes on.
constexpr int64_t kStallNanos = 3'000'000'000;
// A raw stream that has been silent this long short of its count is taken to have lost
// bytes: tried again, in base64.
constexpr int64_t kRawStallNanos = 5'000'000'000;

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
      : packed_(packed), size_(size), raw_left_(raw_count), sum_(sum), lines_(lines),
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
                          : packed_ ? out.find('\x1e')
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
  const bool raw = may_pack && program.shell.eight_bit;
  return "vf " + path + " " + (may_pack ? std::to_string(kPackFrom) : std::string("0")) +
         (may_pack && program.shell.has_xz && XzBuiltIn() ? " x" : raw ? " -" : "") +
         (raw ? " r" : "") + StickProbeSuffix(program);
}

// The two lines in front of the program: its sum and size, and how it follows.
class FetchHeader {
 public:
  // Takes header bytes from the front of `out`; true once the header is complete (what
  // is left in `out` is the program). Fails() when the output is not a header at all (the
  // server's words for a file it cannot read).
  bool Take(std::string_view& out) {
    while (!out.empty() && !done_ && !failed_) {
      const char c = out.front();
      out.remove_prefix(1);
      if (raw_.size() < kReplyKeep) raw_.push_back(c);
      if (c != '\n') {
        if (line_.size() < 200) line_.push_back(c);
        continue;
      }
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      Line();
      line_.clear();
    }
    return done_;
  }
  bool Fails() const { return failed_; }
  // Everything the header took, for the server's words when it was none.
  const std::string& Raw() const { return raw_; }
  bool Packed() const { return packed_; }
  PackFormat Format() const { return format_; }
  // The bytes of a packed stream that follows raw (RS z COUNT, RS x COUNT); 0 for base64.
  uint64_t RawCount() const { return raw_count_; }
  const std::string& Sum() const { return sum_; }
  uint64_t Size() const { return size_; }

 private:
  void Line() {
    if (sum_.empty()) {
      const size_t blank = line_.find(' ');
      if (line_.rfind("\x1eK", 0) != 0 || blank == std::string::npos || blank < 3) {
        failed_ = true;
        return;
      }
      sum_ = line_.substr(2, blank - 2);
      const std::string size = line_.substr(blank + 1);
      if (size.empty() || size.size() > 18 ||
          size.find_first_not_of("0123456789") != std::string::npos) {
        failed_ = true;
        return;
      }
      size_ = std::stoull(size);
      return;
    }
    if (line_ == "\x1eP" || line_ == "\x1eZ" || line_ == "\x1eX") {
      packed_ = line_ != "\x1eP";
      format_ = line_ == "\x1eX" ? PackFormat::kXz : PackFormat::kGzip;
      done_ = true;
      return;
    }
    if (line_.size() > 4 && line_.size() <= 22 && line_[0] == '\x1e' &&
        (line_[1] == 'z' || line_[1] == 'x') && line_[2] == ' ' &&
        line_.find_first_not_of("0123456789", 3) == std::string::npos) {
      raw_count_ = std::stoull(line_.substr(3));
      if (raw_count_ == 0) {
        failed_ = true;
        return;
      }
      packed_ = true;
      format_ = line_[1] == 'x' ? PackFormat::kXz : PackFormat::kGzip;
      done_ = true;
      return;
    }
    failed_ = true;
  }
  std::string line_, sum_, raw_;
  uint64_t size_ = 0, raw_count_ = 0;
  bool packed_ = false, done_ = false, failed_ = false;
  PackFormat format_ = PackFormat::kGzip;
};

// Reads the fetch up to its end token into `stream`; false when a key stopped it (the
// server's command is interrupted then, and the key stays waiting) or the packed stream
// broke (interrupted too). An end token that arrived damaged is taken as such once the
// line has gone quiet after it, or once the whole program is there and the line has stayed
// quiet for a while: asked again, like a failed check.
enum class Read { kEnded, kStopped, kDamaged };
Read ReadProgram(Program& program, FrameReader& reader, const std::string& line,
                 FetchHeader& header, std::optional<ProgramStream>& stream, ProgramLines& lines,
                 ServerSum& sum, StatusRow& status, std::string& words) {
  Console& console = program.console;
  std::string out;
  PromptTail tail(program.settings.PromptOverride);
  int64_t last_arrival = MonotonicNanos();
  int sends = 1, refusals = 0;
  while (!reader.Ended()) {
    // A fetch line that the reader refused (damaged on the way) is sent again; the reader
    // does not run a number twice.
    if (!reader.Started() && reader.Refusals() > refusals && sends < 3) {
      refusals = reader.Refusals();
      program.line.SendLine(line);
      ++sends;
    }
    const int waiting = program.line.WaitingCount().value_or(0);
    if (waiting > 0) {
      const std::optional<std::string> bytes =
          program.line.ReadBytes(std::min(waiting, kBytesPerPass));
      if (!bytes) return Read::kEnded;  // the failure was raised; what came is judged
      last_arrival = MonotonicNanos();
      tail.Feed(*bytes);
      std::string_view data(*bytes);
      while (!data.empty()) {
        if (stream && stream->RawLeft() > 0) {
          // A raw stream's bytes are data only: no token parser sees them.
          const size_t n = static_cast<size_t>(std::min<uint64_t>(stream->RawLeft(), data.size()));
          const bool fine = stream->Feed(data.substr(0, n));
          data.remove_prefix(n);
          if (!fine) {
            Resync(program);
            return Read::kDamaged;
          }
          continue;
        }
        out.clear();
        if (!stream && !header.Fails()) {
          // The header a line at a time: a raw stream may begin right after its last line.
          size_t k = 0;
          while (k < data.size()) {
            reader.Feed(static_cast<uint8_t>(data[k++]), out);
            if (!out.empty() && out.back() == '\n') break;
          }
          data.remove_prefix(k);
        } else {
          for (const char c : data) reader.Feed(static_cast<uint8_t>(c), out);
          data = {};
        }
        std::string_view rest(out);
        const bool failed_before = header.Fails();
        if (!stream && !failed_before) {
          if (header.Take(rest)) {
            stream.emplace(header.Packed(), header.Format(), header.Size(), header.RawCount(), sum,
                           lines);
          }
        }
        if (header.Fails()) {
          // The server's words, from their first byte on.
          if (!failed_before) words = header.Raw();
          const std::string_view more = failed_before ? std::string_view(out) : rest;
          if (words.size() < kReplyKeep) words.append(more.substr(0, kReplyKeep - words.size()));
        } else if (stream) {
          if (!stream->Feed(rest)) {
            Resync(program);
            return Read::kDamaged;
          }
        }
      }
      if (stream) {
        status.Progress(sum.Size(), header.Size(),
                        WireSeconds(program, stream->WireLeft(header.Size())));
      }
      // A slow line brings its bytes one by one: take them in handfuls.
      if (bytes->size() < kHandful) console.Rest(kHandfulRest);
      continue;
    }
    if (console.KeyWaiting()) {
      Resync(program);
      return Read::kStopped;
    }
    const int64_t silent = MonotonicNanos() - last_arrival;
    // A raw stream that stops short of its count lost bytes on the way (its end came as
    // data): the server has long finished.
    if ((reader.Damaged() && silent >= kDamagedEndQuietNanos) ||
        (stream && sum.Size() >= header.Size() && silent >= kStallNanos) ||
        (stream && stream->RawLeft() > 0 && silent >= kRawStallNanos)) {
      Resync(program);
      return Read::kDamaged;
    }
    if (silent >= kStallNanos && tail.EndsLikePrompt()) {
      // The server's shell started anew (a getty brought a fresh login): what came last is
      // its prompt, and the reader is gone. It is set up again; the receive goes on with
      // its next attempt.
      SetUpGuard(program, false);
      return Read::kDamaged;
    }
    if (silent >= kStallNanos) {
      status.Stalled(sum.Size(), stream ? std::optional<uint64_t>(header.Size()) : std::nullopt);
    }
    console.Idle();
  }
  return reader.Damaged() ? Read::kDamaged : Read::kEnded;
}

}  // namespace

FetchResult FetchOnce(Program& program, const std::string& path, TextWriter& staging,
                      StatusRow& status) {
  FetchResult result;
  program.shell.stick_probe.reset();  // only a probe that came with this reply is used
  const int frame = program.shell.next_frame++;
  const std::string line = GuardedLine(frame, FetchCommand(program, path), program.shell.sum_kind);
  program.line.SendLine(line);
  program.errors.SetRemoteCleanup([&program] { Resync(program); });
  FrameReader reader(frame);
  ServerSum sum;
  ProgramLines lines(program, staging, status);
  FetchHeader header;
  std::optional<ProgramStream> stream;
  std::string words;
  const Read read = ReadProgram(program, reader, line, header, stream, lines, sum, status, words);
  if (read == Read::kEnded && stream)
    KeepStickProbe(program, stream->After(), stream->AfterWhole());
  program.errors.SetRemoteCleanup(nullptr);
  if (read == Read::kStopped) {
    result.outcome = Fetch::kStopped;
    return result;
  }
  if (read == Read::kEnded && reader.Status() != 0 && !stream) {
    // The server could not read the file: its words are the reply, not a program. The
    // probe of the stick follows them.
    KeepStickProbe(program, words, words.size() < kReplyKeep);
    result.outcome = Fetch::kRefused;
    result.reply = ReadableText(words);
    if (result.reply.empty()) result.reply = "status " + std::to_string(reader.Status());
    return result;
  }
  result.raw = stream && header.RawCount() > 0;
  const bool whole = read == Read::kEnded && stream && stream->RawLeft() == 0 && stream->Finish();
  // Counted after Finish, which ends a last line that has no line end of its own.
  result.lines = lines.Lines();
  if (!whole || reader.Status() != 0 || sum.Text(program.shell.sum_kind) != header.Sum() ||
      sum.Size() != header.Size()) {
    result.outcome = Fetch::kCheckFailed;
    return result;
  }
  result.outcome = Fetch::kComplete;
  result.checked = true;
  return result;
}

}  // namespace vni
