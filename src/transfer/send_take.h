// The server's side of one send: the names the program has there, the commands that take
// it into a temporary file and put it in place, and the reading of their replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "link/conversation.h"
#include "link/exchange.h"
#include "link/protocol.h"
#include "link/serial_line.h"
#include "link/shell_session.h"
#include "source/program.h"
#include "transfer/pack.h"

namespace vni {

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
RemoteNames NamesFor(const Settings& settings, const std::string& stored);

// The server's name of the program, from what the lookup printed before the take began
// (its answer, with its sum), which is taken out of `before`; the local name when that
// answer did not arrive whole or does not equal it without regard to letter case (the
// server itself used what it found).
std::string TakeServerName(std::string& before, const std::string& local, SumKind kind);
// `name` where it equals `local` without regard to letter case, else `local`.
std::string SameNameOr(const std::string& name, const std::string& local);

// The command that takes the program (the reader's step vt, or vw for the eight-bit form
// with `raw_count` bytes): its tokens confirm each step, the ready mark when the temporary
// file is open and the reader is about to read, so that the program's lines go to it and
// never to the shell, the failure mark when the reader or what writes the file failed (a
// full disk, a packed stream found damaged).
std::string TakeCommand(const RemoteNames& names, bool packed, PackFormat format,
                        uint64_t raw_count);

// The command that puts the program in place when the temporary file holds exactly what was
// typed, removes it otherwise, and says in any case what the program's own path holds
// then (the step vc). It can run again without harm: once the program is in place, the
// temporary file is gone.
std::string CommitCommand(const RemoteNames& names, const std::string& sum);

enum class Attempt { kInstalled, kCheckFailed, kRefused, kNoAnswer, kLineLost, kStopped };

struct AttemptResult {
  Attempt outcome = Attempt::kNoAnswer;
  std::string reply;  // the server's words, for a refusal
  long lines = 0;
  bool checked = false;
  bool typed = false;        // the whole program went out: the rename may have happened
  bool unconfirmed = false;  // stopped, and the server's reader did not answer afterwards
  std::string server_name;   // the program's name on the server, once the server said it
};

// The take's reply as it streams: the lookup's answer and the server's words before the
// ready mark, the failure mark, and anything else after it.
class TakeOutput : public ReplySink {
 public:
  bool Output(std::string_view out) override {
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
  long Stray() const { return stray_; }
  std::string& BeforeReady() { return before_ready_; }
  const std::string& AfterReady() const { return after_ready_; }

 private:
  MarkerWatch ready_{kReadyMark};
  MarkerWatch failed_{kFailedMark};
  bool ready_seen_ = false;
  bool cat_failed_ = false;
  long stray_ = 0;
  std::string before_ready_, after_ready_;
};

// The take command and its reply while it runs (a line the reader refused is sent again).
class TakeReply {
 public:
  TakeReply(Program& program, std::string_view body) : exchange_(program, body) {}
  // Takes what is waiting; false when the line failed.
  bool Poll() { return exchange_.Poll(output_); }
  // Waits while `more` holds, taking the reply as it comes; false when the line failed or
  // the server stayed silent for `quiet`.
  template <typename Pred>
  bool Await(Duration quiet, Pred more) {
    Waits waits;
    waits.quiet = quiet;
    const Ending ending = exchange_.Read(output_, waits, [&] { return !more(); });
    return ending == Ending::kUntil || ending == Ending::kEnded ||
           (ending == Ending::kDamaged && exchange_.Ended());
  }
  bool Ready() const { return output_.Ready(); }
  bool CatFailed() const { return output_.CatFailed(); }
  // The reader ran the take: its start token arrived.
  bool Started() const { return exchange_.Started(); }
  bool Ended() const { return exchange_.Ended(); }
  int Status() const { return exchange_.Status(); }
  // Anything but the failure token while the program is typed: the reader is no longer
  // there to take it (it ended early and the command reader refuses the rest, or a shell
  // that started anew writes its prompt).
  bool Troubled() const { return output_.CatFailed() || exchange_.Ended() || output_.Stray() > 0; }
  bool Foreign() const {
    return exchange_.Foreign() || (output_.Stray() > 0 && !exchange_.Ended());
  }
  std::string& BeforeReady() { return output_.BeforeReady(); }
  const std::string& AfterReady() const { return output_.AfterReady(); }
  // A wait for the server's reply begins now: silence counts from here.
  void Touch() { exchange_.Touch(); }

 private:
  Exchange exchange_;
  TakeOutput output_;
};

// Stops the server's reader and removes what it wrote: Ctrl-C (the command reader stays),
// then the temporary file. False when the reader did not answer the interrupt.
bool AbandonTake(Program& program, const RemoteNames& names);

// The outcome of a take that went wrong on the server, from its words: a packed stream
// that the server could not decode was damaged on the way and is tried again like a
// checksum that does not match; a full disk, or a file that cannot be written, is the
// server's refusal.
void JudgeFailure(const TakeReply& reply, bool packed, AttemptResult& result);

}  // namespace vni
