#include "transfer/send.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "console/edit_field.h"
#include "link/checksum.h"
#include "link/conversation.h"
#include "link/eight_bit.h"
#include "link/guard.h"
#include "link/port_settings.h"
#include "link/shell_session.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "source/source.h"
#include "transfer/name_grid.h"
#include "transfer/pack.h"
#include "transfer/progress.h"
#include "transfer/send_stream.h"

namespace vni {

// ---- the program's bytes ------------------------------------------------------------

bool TerminalActsOn(uint8_t byte) {
  switch (byte) {
    case 3:    // intr: ends "cat", the rest of the program would be typed into the shell
    case 4:    // eof: ends the file early
    case 17:   // start (ixon)
    case 18:   // rprnt, while the terminal echoes
    case 19:   // stop (ixon)
    case 21:   // kill: erases the line typed so far
    case 22:   // lnext: quotes the next byte
    case 23:   // werase: erases the last word
    case 26:   // susp (never sent: the local file ends at its first Ctrl-Z)
    case 28:   // quit
    case 127:  // erase
      return true;
    default:
      return false;
  }
}

void AppendForTerminal(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  for (const char c : text) {
    if (TerminalActsOn(static_cast<uint8_t>(c))) out.push_back(kLiteralNext);
    out.push_back(c);
  }
}

void ServerLineCheck::Feed(std::string_view piece, bool line_ends) {
  for (const char c : piece) {
    if (c == '\n') {
      ++line_;
      run_ = 0;
      continue;
    }
    if (++run_ > kServerLineLimit && !too_long_) too_long_ = line_;
  }
  if (line_ends) {
    ++line_;
    run_ = 0;
  }
}

// ---- the send -----------------------------------------------------------------------

namespace {

constexpr int kAttempts = 3;

// Writes one line on the screen as a single WriteLine of the whole text would, also when
// it comes in pieces: a text of more than 80 bytes is never moved by the fit rule, so the
// pieces of a long line go out in writes of more than 80 bytes each.
class ScreenLine {
 public:
  explicit ScreenLine(Console& console) : console_(console) {}
  void Add(std::string_view bytes) {
    pending_.append(bytes);
    if (pending_.size() >= 2 * kHold) {
      const size_t out = pending_.size() - kHold;
      console_.WriteText(std::string_view(pending_).substr(0, out));
      pending_.erase(0, out);
    }
  }
  void End() {
    console_.WriteLine(pending_);
    pending_.clear();
  }

 private:
  static constexpr size_t kHold = 81;
  Console& console_;
  std::string pending_;
};

// A send name is one plain file name of C:\PROGRAMS: it may reach no other directory, here
// or on the server.
bool IsPlainSendName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\\' || c == '/' || c == ':' || byte < 32 || byte == 127;
  });
}

// `name` as a pattern of the shell that matches it whatever the letter case of its ASCII
// letters, and nothing else: each letter in both cases, the pattern's own characters in
// brackets, every other byte as it is.
std::string AnyCasePattern(std::string_view name) {
  std::string pattern;
  for (const char c : name) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    if (upper || lower) {
      pattern += '[';
      pattern += upper ? c : static_cast<char>(c - 32);
      pattern += upper ? static_cast<char>(c + 32) : c;
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// The places of one send on the server: the program, and the hidden name it is written
// under until it is complete and checked ("ls -1" does not list names that begin with a
// dot). The program is the server's entry whose name equals the local one without regard
// to letter case, as the receive finds a typed name in the listing, so that a send never
// puts a second program of one name beside the first; with none, it gets the local file's
// name as stored. The server finds it (the step vr sets $vrn) in the same command that
// uses it, so that no byte changed on the way back can name another file. The same local
// program always gets the same temporary name, so one left behind by a lost line is
// replaced by the next send of that program.
struct RemoteNames {
  std::string local;      // the local file's name as stored
  std::string lookup;     // the command that sets $vrn to the program's path
  std::string program;    // "$vrn", the program's path once `lookup` ran
  std::string temporary;  // RemoteDir/.NAME.vni-new
};
RemoteNames NamesFor(const Settings& settings, const std::string& stored) {
  return {stored,
          "vr " + settings.RemoteDir + " " + ShellLiteral(stored) + " " +
              ShellLiteral(AnyCasePattern(stored)),
          "\"$vrn\"", settings.RemoteDir + "/" + ShellLiteral("." + stored + ".vni-new")};
}

// The server's name of the program, from what the lookup printed before the take began
// (RS M and the name), which is taken out of `before`; the local name when that line did
// not arrive or does not equal it without regard to letter case (a byte changed on the
// way: the server itself used what it found).
std::string TakeServerName(std::string& before, const std::string& local) {
  const size_t at = before.find("\x1eM");
  if (at == std::string::npos) return local;
  const size_t end = before.find('\n', at);
  std::string name = before.substr(at + 2, (end == std::string::npos ? before.size() : end) - at - 2);
  before.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  if (!name.empty() && name.back() == '\r') name.pop_back();
  const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  const bool same = name.size() == local.size() &&
                    std::equal(name.begin(), name.end(), local.begin(),
                               [&](char a, char b) { return fold(a) == fold(b); });
  return same ? name : local;
}

// The command that takes the program (the reader's step vt): its tokens confirm each
// step, C when the temporary file is open and the reader is about to read, so that the
// program's lines go to it and never to the shell, F when the reader or what writes the
// file failed (a full disk, a packed stream found damaged).
std::string TakeCommand(const RemoteNames& names, bool packed, PackFormat format,
                        uint64_t raw_count) {
  const std::string kind = !packed ? " p" : format == PackFormat::kXz ? " x" : " z";
  // The eight-bit form: the packed stream's bytes raw, counted (the reader's step vw).
  if (raw_count > 0) {
    return names.lookup + ";vw " + names.program + " " + names.temporary + kind + " " +
           std::to_string(raw_count);
  }
  return names.lookup + ";vt " + names.program + " " + names.temporary + kind;
}

// The command that puts the program in place when the temporary file holds exactly what was
// typed, removes it otherwise, and says in any case what the program's own path holds
// then (the step vc). It can run again without harm: once the program is in place, the
// temporary file is gone.
std::string CommitCommand(const RemoteNames& names, const std::string& sum) {
  return names.lookup + ";vc " + names.temporary + " " + names.program + " " + sum;
}

// What the program's path holds, from the reply of CommitCommand; nullopt when the reply
// has no such line.
std::optional<std::string> HeldSum(const std::string& output) {
  const size_t at = output.find("\x1eN");
  if (at == std::string::npos) return std::nullopt;
  const size_t end = output.find('\n', at);
  if (end == std::string::npos) return std::nullopt;
  std::string sum = output.substr(at + 2, end - at - 2);
  if (!sum.empty() && sum.back() == '\r') sum.pop_back();
  return sum;
}

enum class Attempt { kInstalled, kCheckFailed, kRefused, kNoAnswer, kLineLost, kStopped };

struct AttemptResult {
  Attempt outcome = Attempt::kNoAnswer;
  std::string reply;  // the server's words, for a refusal
  long lines = 0;
  bool checked = false;
  bool typed = false;  // the whole program went out: the rename may have happened
  std::string server_name;  // the program's name on the server, once the server said it
};

// The menu's result of a send from its outcome.
using Describe = std::function<std::string(const AttemptResult&)>;

// Reads the reply of the take command while it runs. A take line that the reader refused
// is sent again.
class TakeReply {
 public:
  TakeReply(int frame, std::string line) : reader_(frame), line_(std::move(line)) {}
  // Takes what is waiting; false when the line failed.
  bool Poll(SerialLine& line) {
    const std::optional<int> waiting = line.WaitingCount();
    if (!waiting) return false;
    if (*waiting == 0) return true;
    const std::optional<std::string> bytes = line.ReadBytes(*waiting);
    if (!bytes) return false;
    last_arrival_ = MonotonicNanos();
    std::string out;
    for (size_t i = 0; i < bytes->size(); ++i) {
      if (reader_.Ended()) {
        // What follows the end belongs to the next command.
        leftover_.append(*bytes, i, std::string::npos);
        break;
      }
      reader_.Feed(static_cast<uint8_t>((*bytes)[i]), out);
    }
    if (!reader_.Started() && reader_.Refusals() > refusals_ && sends_ < 3) {
      refusals_ = reader_.Refusals();
      line.SendLine(line_);
      ++sends_;
    }
    for (const char c : out) {
      if (ready_.Feed(static_cast<uint8_t>(c))) {
        ready_seen_ = true;
        after_ready_.clear();
        continue;
      }
      std::string& into = ready_seen_ ? after_ready_ : before_ready_;
      if (failed_.Feed(static_cast<uint8_t>(c))) {
        cat_failed_ = true;
        if (!into.empty() && into.back() == kTokenByte) into.pop_back();
        continue;
      }
      if (ready_seen_ && c != '\r' && c != '\n') ++stray_;
      if (into.size() < kReplyKeep) into.push_back(c);
    }
    return true;
  }
  bool Ready() const { return ready_seen_; }
  bool CatFailed() const { return cat_failed_; }
  bool Ended() const { return reader_.Ended(); }
  int Status() const { return reader_.Status(); }
  // Anything but the failure token while the program is typed: the reader is no longer
  // there to take it (it ended early and the command reader refuses the rest, or a shell
  // that started anew writes its prompt).
  bool Troubled() const { return cat_failed_ || reader_.Ended() || stray_ > 0; }
  bool Foreign() const { return reader_.Foreign() || (stray_ > 0 && !reader_.Ended()); }
  const std::string& BeforeReady() const { return before_ready_; }
  const std::string& AfterReady() const { return after_ready_; }
  // The bytes that came after the end token in the same read.
  const std::string& Leftover() const { return leftover_; }
  int64_t LastArrival() const { return last_arrival_; }
  // A wait for the server's reply begins now: silence counts from here.
  void Touch() { last_arrival_ = MonotonicNanos(); }

 private:
  FrameReader reader_;
  std::string line_;
  int sends_ = 1;
  int refusals_ = 0;
  MarkerWatch ready_{"\036C"};
  MarkerWatch failed_{"\036F"};
  bool ready_seen_ = false;
  bool cat_failed_ = false;
  long stray_ = 0;
  std::string before_ready_, after_ready_, leftover_;
  int64_t last_arrival_ = MonotonicNanos();
};

// Waits while `more` holds, taking the reply as it comes; false when the line failed or
// the server stayed silent for `quiet` seconds.
template <typename Pred>
bool AwaitReply(Program& program, TakeReply& reply, double quiet, Pred more) {
  const int64_t limit = static_cast<int64_t>(quiet * 1e9);
  while (more()) {
    if (!reply.Poll(program.line)) return false;
    if (!more()) break;
    if (MonotonicNanos() - reply.LastArrival() >= limit) return false;
    program.console.Idle();
  }
  return true;
}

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
  // packed stream goes raw, exactly this many bytes and nothing after them (0: base64).
  Typist(std::string_view line_end, bool packed, PackFormat format, uint64_t size,
         uint64_t raw_count)
      : line_end_(line_end), packed_(packed), raw_(raw_count > 0),
        cap_(raw_count > 0 ? raw_count : UINT64_MAX), encoder_(format, size, raw_) {}
  void Piece(std::string_view piece, bool line_ends) {
    if (raw_) {
      encoder_.Feed(piece, out_);
      if (line_ends) encoder_.Feed("\n", out_);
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
      encoder_.Finish(out_);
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
  // Writes up to `most` of the waiting bytes.
  void WriteTo(SerialLine& line, size_t most) {
    const size_t n = std::min(most, Waiting());
    line.SendText(std::string_view(out_).substr(next_, n));
    next_ += n;
    if (next_ == out_.size() || next_ >= 4096) {
      made_ += next_;
      out_.erase(0, next_);
      next_ = 0;
    }
  }

 private:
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
  const uint64_t cap_;
  bool at_line_start_ = true;
  PackEncoder encoder_;
  std::string encoded_, out_;
  size_t next_ = 0;     // the first byte of out_ not yet written
  uint64_t made_ = 0;   // bytes made and dropped from out_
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
  ScreenLine line_;
  TextReader reader_;
  bool open_ = false;
  uint64_t shown_ = 0;
};

// Types the program into the server's reader at the line's pace, never more than a moment
// ahead of what the line has carried, so that row 1 follows the bytes on the wire and a key
// stops the send at once. Gives the sum and size of what the server's file holds then (each
// line followed by LF), or the local read failure. The end line follows a program typed
// whole.
struct Typed {
  ServerSum sum;
  long lines = 0;
  size_t bytes_sent = 0;
  int error = 0;
  bool whole = false;
  bool stopped = false;  // a key stopped it
};
Typed TypeProgram(Program& program, const std::string& host_path, TextReader& reader,
                  TakeReply& reply, bool packed, PackFormat format, uint64_t size, uint64_t wire,
                  bool raw, StatusRow& status) {
  Typed typed;
  SerialLine& line = program.line;
  Console& console = program.console;
  Typist typist(line.LineEnd(), packed, format, size, raw ? wire : 0);
  // A raw stream has no end line after it.
  const uint64_t tail = raw ? 0 : kEndLine.size() + line.LineEnd().size();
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
    const uint64_t whole =
        std::max<uint64_t>(wire + tail, raw ? 0 : typist.Made());
    const uint64_t left = whole - std::min(whole, carried);
    status.Progress(carried, whole, byte_seconds * static_cast<double>(left));
    shown.ShowUpTo(whole == 0 ? size : static_cast<uint64_t>(static_cast<double>(size) *
                                                             static_cast<double>(carried) /
                                                             static_cast<double>(whole)));
    last_progress = MonotonicNanos();
  };
  progress(0);
  for (;;) {
    // The server says nothing while its reader takes the program, unless something went
    // wrong: then stop typing.
    if (!reply.Poll(line) || reply.Troubled()) break;
    if (console.KeyWaiting()) {
      typed.stopped = true;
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

// Stops the server's reader and removes what it wrote: Ctrl-C (the command reader stays),
// then the temporary file.
void AbandonTake(Program& program, const RemoteNames& names) {
  if (Resync(program)) {
    RunCommand(program, std::string(kPlain) + "rm -f -- " + names.temporary);
  }
}

// The outcome of a take that went wrong on the server, from its words: a packed stream
// that the server could not decode was damaged on the way and is tried again like a
// checksum that does not match; a full disk, or a file that cannot be written, is the
// server's refusal.
void JudgeFailure(const TakeReply& reply, bool packed, AttemptResult& result) {
  result.reply = ReadableText(reply.AfterReady());
  const bool damaged = packed && result.reply.find("space") == std::string::npos;
  result.outcome = damaged || result.reply.empty() ? Attempt::kCheckFailed : Attempt::kRefused;
}

// One attempt: the take command, the program, the end line and, right behind it, the
// command that checks and puts the program in place. The old program on the server is
// replaced only by that command's rename, and the result is what the program's path holds
// afterwards.
AttemptResult SendAttempt(Program& program, const std::string& host_path, const RemoteNames& names,
                          bool packed, PackFormat format, uint64_t size, uint64_t wire, bool raw,
                          StatusRow& status, const Describe& describe) {
  AttemptResult result;
  program.shell.stick_probe.reset();  // only a probe that came with this send is used
  // Should the line be lost from here until the command that puts the program in place
  // has gone out, nothing is put in place: the temporary file goes once the line is back.
  AttemptResult lost;
  lost.outcome = Attempt::kLineLost;
  program.in_flight.lost_text = describe(lost);
  program.in_flight.afterwards = [temporary = names.temporary](Program& p) {
    RunCommand(p, std::string(kPlain) + "rm -f -- " + temporary);
  };
  SerialLine& line = program.line;
  TextReader reader;
  if (const int e = reader.Open(host_path); e != 0) {
    program.errors.Raise(e, Place::kSendOpen);
    return result;
  }
  const int frame = program.shell.next_frame++;
  std::string take = GuardedLine(frame, TakeCommand(names, packed, format, raw ? wire : 0),
                                 program.shell.sum_kind);
  line.SendLine(take);
  // From here until the take ends, the server may read raw: what vni types is data to it.
  if (raw) program.shell.raw_input = true;
  TakeReply reply(frame, std::move(take));
  // A key stops the send from here on, as it stops a receive.
  AwaitReply(program, reply, 5.0, [&] {
    return !reply.Ready() && !reply.Ended() && !program.console.KeyWaiting();
  });
  if (reply.Ended()) program.shell.raw_input = false;
  std::string before_ready = reply.BeforeReady();
  result.server_name = TakeServerName(before_ready, names.local);
  if (!reply.Ready()) {
    // The reader never started: nothing of the program was sent.
    if (reply.Ended()) {
      result.outcome = Attempt::kRefused;
      result.reply = ReadableText(before_ready);
    } else if (reply.Foreign()) {
      SetUpGuard(program, false);
    } else {
      if (program.console.KeyWaiting()) result.outcome = Attempt::kStopped;
      AbandonTake(program, names);
    }
    return result;
  }

  // From here a reader takes the program on the server: a failure that ends the program
  // stops it first.
  program.errors.SetRemoteCleanup([&program, names] { AbandonTake(program, names); });
  const int64_t typing_began = MonotonicNanos();
  Typed typed =
      TypeProgram(program, host_path, reader, reply, packed, format, size, wire, raw, status);
  if (typed.error != 0) program.errors.Raise(typed.error, Place::kSendRead);
  reader.Close();
  if (typed.stopped) {
    // The key stops the server's reader at once: what the device still holds for the line
    // is thrown away, so that the interrupt does not wait behind it; the temporary file
    // goes, and the old program stays as it was.
    line.DiscardOutput();
    AbandonTake(program, names);
    program.errors.SetRemoteCleanup(nullptr);
    result.outcome = Attempt::kStopped;
    return result;
  }
  program.errors.SetRemoteCleanup(nullptr);
  result.lines = typed.lines;
  const std::string sum = typed.sum.Text(program.shell.sum_kind);
  const std::string commit = CommitCommand(names, sum);

  if (!typed.whole) {
    // What stopped the typing may be the server's own words ahead of its failure token and
    // its end (a full disk: "sed: couldn't write ...", then RS F): they are given a moment
    // to end, so that the server's refusal is told as such and not taken for a program
    // cut short on the way and typed again.
    if (!reply.Ended()) {
      reply.Touch();
      AwaitReply(program, reply, 1.0, [&] { return !reply.Ended(); });
    }
    if (reply.Ended()) program.shell.raw_input = false;
    // The server's reader ended (or something else answered) before the program did: what
    // followed went to the command reader, which refused it. Nothing is put in place.
    if (reply.Foreign() && !reply.Ended()) {
      SetUpGuard(program, false);
    } else if (!reply.Ended()) {
      Resync(program);
    }
    if (reply.CatFailed()) {
      JudgeFailure(reply, packed, result);
    } else {
      result.outcome = Attempt::kCheckFailed;  // cut short on the way: tried again
    }
    RunCommand(program, std::string(kPlain) + "rm -f -- " + names.temporary);
    return result;
  }

  if (raw) {
    // The raw read ends at its count (or gives up short of it after kRawQuietSeconds):
    // the commit is typed only once it has, so that none of it is taken for data.
    const double typing = static_cast<double>(MonotonicNanos() - typing_began) / 1e9;
    reply.Touch();
    AwaitReply(program, reply,
               5.0 + kRawQuietSeconds + std::max(0.0, WireSeconds(program, typed.bytes_sent) - typing),
               [&] { return !reply.Ended(); });
    if (!reply.Ended()) {
      Resync(program);
      result.outcome = Attempt::kCheckFailed;
      RunCommand(program, std::string(kPlain) + "rm -f -- " + names.temporary);
      return result;
    }
    program.shell.raw_input = false;
  }

  // The command that checks and renames follows the end line at once: one round trip.
  const int commit_frame = program.shell.next_frame++;
  const std::string commit_line =
      GuardedLine(commit_frame, commit + StickProbeSuffix(program), program.shell.sum_kind);
  line.SendLine(commit_line);
  reply.Touch();
  // Lost from here, the command may have run: once the line is back, the same command says
  // what the program's path holds (and puts it in place if it had not yet, the program
  // being whole there, or removes what is not).
  {
    AttemptResult unknown;
    unknown.outcome = Attempt::kLineLost;
    unknown.typed = true;
    unknown.server_name = result.server_name;
    program.in_flight.lost_text = describe(unknown);
    program.in_flight.afterwards = [commit, sum, lines = typed.lines, describe,
                                    server_name = result.server_name](Program& p) {
      AttemptResult known;
      known.lines = lines;
      known.server_name = server_name;
      known.typed = true;
      const std::optional<CommandReply> again = RunCommand(p, commit);
      const std::optional<std::string> held = again ? HeldSum(again->output) : std::nullopt;
      if (held) {
        known.outcome = *held == sum ? Attempt::kInstalled : Attempt::kLineLost;
        known.checked = known.typed = known.outcome == Attempt::kInstalled;
      }
      p.last.text = describe(known);
    };
  }
  // What the system still holds of the program goes out at the line's pace before the
  // reader sees the end: the wait for the reply begins only after it.
  const double typing = static_cast<double>(MonotonicNanos() - typing_began) / 1e9;
  const double quiet =
      5.0 + std::max(0.0, WireSeconds(program, typed.bytes_sent + commit_line.size() + 1) - typing);
  AwaitReply(program, reply, quiet, [&] { return !reply.Ended(); });
  std::optional<std::string> held;
  if (reply.Ended()) {
    FrameReader commit_reader(commit_frame);
    std::string out, output;
    for (const char c : reply.Leftover()) commit_reader.Feed(static_cast<uint8_t>(c), output);
    int64_t last = MonotonicNanos();
    while (!commit_reader.Ended() && MonotonicNanos() - last < static_cast<int64_t>(quiet * 1e9)) {
      const std::optional<int> waiting = line.WaitingCount();
      if (!waiting) break;
      if (*waiting == 0) {
        if (commit_reader.Damaged() && MonotonicNanos() - last > kDamagedEndQuietNanos) break;
        program.console.Idle();
        continue;
      }
      const std::optional<std::string> bytes = line.ReadBytes(*waiting);
      if (!bytes) break;
      last = MonotonicNanos();
      for (const char c : *bytes) commit_reader.Feed(static_cast<uint8_t>(c), out);
      output += out;
      out.clear();
      if (!commit_reader.Started() && commit_reader.Refusals() > 0) break;  // asked below
    }
    if (commit_reader.Ended() && !commit_reader.Damaged()) {
      // The probe of the stick came after what the program's path holds.
      KeepStickProbe(program, output);
      held = HeldSum(output);
    }
  } else {
    Resync(program);
  }
  if (!held) {
    // The answer did not arrive whole: the same command tells the program's state, and
    // puts it in place if that did not happen yet.
    if (const std::optional<CommandReply> again = RunCommand(program, commit)) {
      held = HeldSum(again->output);
    }
  }
  if (held && *held == sum) {
    result.outcome = Attempt::kInstalled;
    result.checked = true;
    return result;
  }
  if (!held) {
    result.outcome = Attempt::kNoAnswer;
    result.typed = true;
    RunCommand(program, std::string(kPlain) + "rm -f -- " + names.temporary);
    return result;
  }
  // The program's path holds what it held before: the temporary file was removed.
  if (reply.Ended() && (reply.Status() != 0 || reply.CatFailed())) {
    JudgeFailure(reply, packed, result);
  } else {
    result.outcome = Attempt::kCheckFailed;
  }
  return result;
}

// The first pass over the local file: a line the server's terminal would cut (a packed
// program has no such lines), the bytes the server's file will hold, and what the program
// takes on the line in each form, each line with its mark in front and its line end. The
// xz form is measured in a second pass, once the size that sets its dictionary is known.
struct Measured {
  std::optional<long> too_long;  // the number of the first line too long to type
  uint64_t size = 0;
  uint64_t plain_wire = 0;
  uint64_t packed_wire = 0;  // gzip in base64; 0 when not measured
  uint64_t xz_wire = 0;      // 0 when not measured
  uint64_t packed_raw = 0;   // the same streams' own bytes, for the eight-bit form
  uint64_t xz_raw = 0;
};

// What `raw` compressed bytes take on the line in base64: 76 characters a line, each line
// with its mark in front and its CR.
uint64_t Base64Wire(uint64_t raw) {
  const uint64_t chars = (raw + 2) / 3 * 4;
  return chars + 2 * ((chars + kPackLineLength - 1) / kPackLineLength);
}

// The compressed bytes of the program in `host_path` (the encoder's raw form), with each
// piece of the program handed to `each_piece` on the way.
std::optional<uint64_t> MeasurePass(Program& program, const std::string& host_path,
                                    PackEncoder* encoder, const std::function<void(
                                        std::string_view, bool)>& each_piece) {
  TextReader reader;
  if (const int e = reader.Open(host_path); e != 0) {
    program.errors.Raise(e, Place::kSendOpen);
    return std::nullopt;
  }
  std::string piece, encoded;
  uint64_t wire = 0;
  auto count_encoded = [&] {
    wire += encoded.size();
    encoded.clear();
  };
  bool line_ends = false;
  int error = 0;
  while (reader.ReadPiece(piece, line_ends, &error)) {
    if (each_piece) each_piece(piece, line_ends);
    if (encoder) {
      encoder->Feed(piece, encoded);
      if (line_ends) encoder->Feed("\n", encoded);
      count_encoded();
    }
  }
  if (error != 0) {
    reader.Close();
    program.errors.Raise(error, Place::kSendRead);
    return std::nullopt;
  }
  if (encoder) {
    encoder->Finish(encoded);
    count_encoded();
  }
  return wire;
}

std::optional<Measured> MeasureProgram(Program& program, const std::string& host_path,
                                       bool measure_packed, bool measure_xz) {
  Measured measured;
  ServerLineCheck check;
  std::optional<PackEncoder> encoder;
  if (measure_packed) encoder.emplace(PackFormat::kGzip, 0, true);
  uint64_t lines = 0;
  const std::optional<uint64_t> wire = MeasurePass(
      program, host_path, encoder ? &*encoder : nullptr,
      [&](std::string_view piece, bool line_ends) {
        check.Feed(piece, line_ends);
        measured.size += piece.size() + (line_ends ? 1 : 0);
        lines += line_ends ? 1 : 0;
      });
  if (!wire) return std::nullopt;
  if (encoder) {
    measured.packed_raw = *wire;
    measured.packed_wire = Base64Wire(*wire);
  }
  measured.plain_wire = measured.size + lines;
  measured.too_long = check.TooLongLine();
  if (measure_packed && measure_xz && measured.size >= kPackFrom) {
    PackEncoder xz(PackFormat::kXz, measured.size, true);
    const std::optional<uint64_t> xz_raw = MeasurePass(program, host_path, &xz, nullptr);
    if (!xz_raw) return std::nullopt;
    measured.xz_raw = *xz_raw;
    measured.xz_wire = Base64Wire(*xz_raw);
  }
  return measured;
}

// A message on rows 13 and 14 under the path, then a key: the file prompt comes back.
void RefuseSend(Console& console, const std::string& dos_path, const std::string& message) {
  console.SetColours(NormalColour, BackgroundColour);
  console.WriteLine(dos_path);
  console.MoveTo(13, 5);
  console.WriteLine(message);
  console.MoveTo(14, 5);
  console.WriteLine("Press any key to return to file selection screen");
  console.WaitForKey();
  console.ReadKey();
}

enum class Outcome { kDone, kAgain };

// Steps 1 to 9: the name, the checks of the local file, the confirmation. Gives the local
// path to send, or the outcome when there is nothing to send.
struct Chosen {
  std::string name, dos_path, host_path;
  std::string stored;  // the local file's name as the directory holds it
  uint64_t size = 0;  // what the server's file will hold
  uint64_t wire = 0;  // what the program takes on the line, in the form it travels
  bool packed = false;
  PackFormat format = PackFormat::kGzip;
  bool raw = false;   // packed, in the eight-bit form: `wire` is the stream's byte count
  // The form without the eight-bit one, for the retry after a raw attempt failed its check.
  uint64_t base64_wire = 0;
  bool base64_packed = false;
  PackFormat base64_format = PackFormat::kGzip;
};

// The local programs stand from this row down under the send's field.
constexpr int kSendGridFirstRow = 3;

std::optional<Chosen> ChooseProgram(Program& program, Outcome& outcome) {
  Console& console = program.console;
  ErrorSink& errors = program.errors;
  outcome = Outcome::kDone;
  console.ClearScreen();
  console.WriteText("File to send: ");
  Chosen chosen;
  bool cancelled = false;
  // The programs of LocalDir under the field, to pick from; PgDn and PgUp page.
  NameGrid grid(console, kSendGridFirstRow, kRows, NormalColour, BackgroundColour);
  NamePager pager(grid, ListFiles(MapDosPath(program.settings.LocalDir)));
  pager.Show();
  console.MoveTo(1, 15);
  EditField(console, chosen.name, cancelled, [&](int code) { pager.Key(code); });
  if (cancelled) return std::nullopt;

  chosen.dos_path = program.settings.LocalDir + "\\" + chosen.name;
  if (!IsPlainSendName(chosen.name)) {
    RefuseSend(console, chosen.dos_path,
               "Not a plain file name of " + program.settings.LocalDir + "-nothing was sent");
    outcome = Outcome::kAgain;
    return std::nullopt;
  }
  chosen.host_path = MapDosPath(chosen.dos_path);
  // The typed name finds the local file whatever its letter case; the file's own name is
  // what the server's program gets when it has none of that name.
  chosen.stored = chosen.host_path.substr(chosen.host_path.find_last_of('/') + 1);
  errors.SetPolicy(ErrorPolicy::SendErrorHandler);
  errors.SetHandlerPath(chosen.dos_path);
  // Existence check; a missing file comes back to the prompt through the handler.
  if (const int e = TestOpen(chosen.host_path); e != 0) {
    errors.Raise(e, Place::kSendExists);
    return std::nullopt;
  }
  // The tools were asked for at start-up; a server that did not say goes plain. Packed
  // where that is shorter on the line, as measured, or where a line is too long to type.
  const bool may_pack =
      program.shell.probed && program.shell.has_pack && program.settings.PackAllowed;
  const std::optional<Measured> measured =
      MeasureProgram(program, chosen.host_path, may_pack, program.shell.has_xz && XzBuiltIn());
  if (!measured) return std::nullopt;
  chosen.size = measured->size;
  // xz where the server has it and it is the shorter of the two packed forms.
  uint64_t packed_wire = measured->packed_wire;
  if (measured->xz_wire > 0 && measured->xz_wire < packed_wire) {
    packed_wire = measured->xz_wire;
    chosen.format = PackFormat::kXz;
  }
  chosen.packed = may_pack && (measured->too_long ||
                               (measured->size >= kPackFrom && packed_wire < measured->plain_wire));
  if (!chosen.packed) chosen.format = PackFormat::kGzip;  // no xz encoder for a plain send
  chosen.wire = chosen.packed ? packed_wire : measured->plain_wire;
  chosen.base64_wire = chosen.wire;
  chosen.base64_packed = chosen.packed;
  chosen.base64_format = chosen.format;
  if (may_pack && program.shell.eight_bit && program.settings.EightBitAllowed) {
    // Raw, the stream takes its own bytes on the line, and the shorter format is chosen
    // by those.
    uint64_t raw_wire = measured->packed_raw;
    PackFormat raw_format = PackFormat::kGzip;
    if (measured->xz_raw > 0 && measured->xz_raw < raw_wire) {
      raw_wire = measured->xz_raw;
      raw_format = PackFormat::kXz;
    }
    if (measured->too_long || (measured->size >= kPackFrom && raw_wire < measured->plain_wire)) {
      chosen.packed = chosen.raw = true;
      chosen.format = raw_format;
      chosen.wire = raw_wire;
    }
  }
  if (const std::optional<long> too_long = measured->too_long; too_long && !chosen.packed) {
    RefuseSend(console, chosen.dos_path,
               "Line " + std::to_string(*too_long) + " is too long to send (more than " +
                   std::to_string(kServerLineLimit) + " characters)");
    outcome = Outcome::kAgain;
    return std::nullopt;
  }

  console.ClearScreen();
  console.WriteLine(chosen.dos_path + " will be sent");
  console.MoveTo(2, 1);
  console.WriteLine("Press Enter to begin sending,or Esc to cancel");
  for (;;) {
    console.WaitForKey();
    const std::string key = console.ReadKey();
    if (key.empty()) continue;
    if (key[0] == 13) return chosen;
    if (key[0] == 27) {
      errors.SetPolicy(ErrorPolicy::NoHandler);
      return std::nullopt;
    }
  }
}

// Steps 10 to 18 with the checks: up to three attempts, each replacing the server's
// program only when the server's cksum of the new one matches what was typed.
void Transfer(Program& program, const Chosen& chosen) {
  Console& console = program.console;
  const RemoteNames names = NamesFor(program.settings, chosen.stored);
  StatusRow status(program, chosen.dos_path + " will be sent");
  const Describe describe = [name = chosen.stored,
                             dir = program.settings.RemoteDir](const AttemptResult& result) {
    const std::string where =
        dir + "/" + (result.server_name.empty() ? name : result.server_name);
    switch (result.outcome) {
      case Attempt::kInstalled:
        return name + " sent to " + where + " (" + std::to_string(result.lines) +
               " lines, checked)";
      case Attempt::kCheckFailed:
        return name + " NOT sent: the check failed " + std::to_string(kAttempts) + " times; " +
               where + " was not changed";
      case Attempt::kRefused:
        return name + " NOT sent: " + result.reply;
      case Attempt::kLineLost:
        return result.typed
                   ? name + ": the line was lost; whether " + where + " holds it is not known"
                   : name + " NOT sent: the line was lost; " + where + " was not changed";
      case Attempt::kStopped:
        return name + " NOT sent: stopped; " + where + " was not changed";
      case Attempt::kNoAnswer:
        break;
    }
    return result.typed
               ? name + ": the server did not answer; whether " + where + " holds it is not known"
               : name + " NOT sent: the server did not answer; " + where + " was not changed";
  };
  AttemptResult result;
  // Keys typed ahead of the send are thrown away: from here on a key stops it.
  while (!console.ReadKey().empty()) {
  }
  Chosen form = chosen;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    program.line.DrainInput();
    if (attempt > 1) {
      console.ClearScreen();
      console.WriteLine("Check failed, sending again (" + std::to_string(attempt) + " of " +
                        std::to_string(kAttempts) + ")");
      console.MoveTo(3, 1);
    } else {
      // The confirmation gives way to what stops the send.
      console.MoveTo(2, 1);
      console.WriteText(std::string("Sending -press Esc to stop").append(kColumns - 27, ' '));
      console.MoveTo(3, 1);
    }
    result = SendAttempt(program, chosen.host_path, names, form.packed, form.format, chosen.size,
                         form.wire, form.raw, status, describe);
    if (result.outcome != Attempt::kCheckFailed) break;
    if (form.raw) {
      // A line that damaged a raw stream is not taken for a clean one again: the retry, and
      // the rest of the run, go in base64.
      program.shell.eight_bit = false;
      program.shell.eight_bit_failed = true;
      form.raw = false;
      form.packed = chosen.base64_packed;
      form.format = chosen.base64_format;
      form.wire = chosen.base64_wire;
    }
  }
  program.in_flight = {};
  program.errors.SetPolicy(ErrorPolicy::NoHandler);
  program.last.text = describe(result);
  if (program.UsbMounted) UnmountUsb(program);
}

Outcome SendOnce(Program& program) {
  Outcome outcome = Outcome::kDone;
  const std::optional<Chosen> chosen = ChooseProgram(program, outcome);
  if (chosen) Transfer(program, *chosen);
  return outcome;
}

// Arms the file selection's restart for the handler while the send is at it.
class RestartPoint {
 public:
  explicit RestartPoint(ErrorSink& errors) : errors_(errors) { errors_.SetSendRestartArmed(true); }
  ~RestartPoint() { errors_.SetSendRestartArmed(false); }
  RestartPoint(const RestartPoint&) = delete;
  RestartPoint& operator=(const RestartPoint&) = delete;

 private:
  ErrorSink& errors_;
};

}  // namespace

void SendProgram(Program& program) {
  for (;;) {
    try {
      const RestartPoint restart(program.errors);
      if (SendOnce(program) == Outcome::kDone) return;
    } catch (const SendRestart&) {
      // The file to send was not found: the file prompt comes back on a cleared screen.
    }
  }
}

}  // namespace vni
