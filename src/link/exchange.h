// One command's round trip with the server's command reader: the only code that numbers a
// command, types its line, reads the line for its reply and times the server's silence.
// Every step (a question, the listing, a receive, a send's take and commit, the probes) is
// a client: it gives the command's body and a sink for what the reply streams, and gets
// how the reply ended.
//
// The exchange types the line as the next numbered command (see protocol.h), sends it
// again when the reader refused it (damaged on the way: kSends lines at most), feeds the
// reply a byte at a time to its FrameReader and hands the output to the sink at least at
// every line end. Where the sink announces a raw section (bytes counted by the step, every
// byte value data), that many bytes go to the sink unparsed. What the line brings after
// the command's end belongs to the next command and is kept for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "link/protocol.h"
#include "link/session.h"
#include "link/shell_session.h"

namespace vni {

// The one duration type of the conversation's timing.
using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A command line goes out at most this many times when the reader refuses it, and a
// question whose reply arrived damaged is asked at most this many times.
inline constexpr int kSends = 3;

// An end token that does not check out is taken for a damaged one once this much silence
// followed it (more output would have shown it to be part of the output).
inline constexpr Duration kDamagedEndQuiet = 300ms;

// The wire time of `bytes` bytes at the line's settings.
Duration WireTime(const Session& session, size_t bytes);

// Seconds as a Duration, for the console's pauses and the settings that are counted in
// seconds.
constexpr Duration FromSeconds(double seconds) {
  return Duration(static_cast<Duration::rep>(seconds * 1e9));
}
constexpr double ToSeconds(Duration duration) {
  return static_cast<double>(duration.count()) / 1e9;
}

// Where the output of a command's reply goes as it arrives.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // The command's output (its own lines that begin with RS included, the reader's framing
  // taken out), at least at every line end. False: the reply is damaged, reading ends.
  virtual bool Output(std::string_view bytes) = 0;
  // The bytes of a raw section that are still to come (asked after every Output): they
  // go to Raw unparsed.
  virtual uint64_t RawWanted() const { return 0; }
  virtual bool Raw(std::string_view bytes) { return Output(bytes); }
};

// How a reply is waited for.
struct Waits {
  // How long the line may stay silent before the server is taken not to answer; the time
  // the command's line takes on the wire comes on top.
  Duration quiet = 5s;
  // Called while nothing arrives; true abandons the reply (a key, say).
  std::function<bool()> stop;
  // Called while nothing arrives with how long it has been silent; true ends the read as a
  // damaged reply (a step that knows more of its reply than the exchange does).
  std::function<bool(Duration)> give_up;
  // A slow line brings its bytes one by one: they are taken in handfuls, the reader
  // resting a moment between reads while few come at a time.
  bool in_handfuls = false;
};

enum class Ending {
  kEnded,       // the end token arrived, intact
  kUntil,       // the caller's condition holds (the reply goes on)
  kSilent,      // nothing came for the quiet time
  kStopped,     // Waits::stop abandoned it
  kLineFailed,  // the line failed (the failure was raised)
  kDamaged,     // the reply did not arrive whole
};

class Exchange {
 public:
  // Types `body` as the next numbered command.
  Exchange(Session& session, std::string_view body);
  // The reader's self-test: ahead of the line, a copy of it with one digit of its check
  // changed, which the reader must refuse; neither is sent again. Sound() tells.
  struct SelfTest {};
  Exchange(Session& session, std::string_view body, SelfTest);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Reads the reply into `sink` until its end, `until` holds (checked after every read),
  // the line stays silent, `waits.stop` or the line fails.
  Ending Read(ReplySink& sink, const Waits& waits, const std::function<bool()>& until = {});
  // Takes what has arrived without waiting; false when the line failed or the sink found
  // the reply damaged.
  bool Poll(ReplySink& sink);

  int Frame() const { return reader_.Frame(); }
  bool Started() const { return reader_.Started(); }
  bool Ended() const { return reader_.Ended(); }
  int Status() const { return reader_.Status(); }
  bool Damaged() const { return reader_.Damaged() || broken_; }
  // Text arrived before the start that is none of the reader's tokens: something else
  // answers (a shell that started anew).
  bool Foreign() const { return reader_.Foreign(); }
  // What the line brought last ends like a shell's prompt.
  bool EndsLikePrompt() const { return tail_.EndsLikePrompt(); }
  // How long the line has been silent; Touch starts the count anew (a wait that begins
  // now, after typing).
  Duration Silent() const;
  void Touch();
  // The typed line, for its wire time.
  const std::string& Line() const { return line_; }
  // Refusals of the reader before the command started.
  int Refusals() const { return reader_.Refusals(); }

 private:
  bool Take(std::string_view bytes, ReplySink& sink);
  bool Flush(ReplySink& sink);

  Session& session_;
  std::string line_;
  FrameReader reader_;
  PromptTail tail_;
  std::string out_;
  int sends_ = 1;
  int refusals_ = 0;
  int64_t last_arrival_;
  bool broken_ = false;
};

// A sink that keeps the output (at most `keep` bytes of it) and hands it on as it comes.
class KeptOutput : public ReplySink {
 public:
  explicit KeptOutput(size_t keep = 4096, std::function<void(std::string_view)> each = {})
      : keep_(keep), each_(std::move(each)) {}
  bool Output(std::string_view bytes) override;
  const std::string& Text() const { return text_; }
  std::string& Text() { return text_; }
  // Nothing of the output was left out.
  bool Whole() const { return whole_; }

 private:
  size_t keep_;
  std::function<void(std::string_view)> each_;
  std::string text_;
  bool whole_ = true;
};

// Throws away what the line still holds for vni and what was kept for the next command.
void DiscardReplies(Session& session);

// Reads what the line brings outside any command (the reader's greeting, the shell's
// prompt) and hands it to `seen` until it returns true (true then), the line stays silent
// for `quiet` (or, with `overall`, that much time has gone by) or fails.
bool AwaitText(Session& session, Duration quiet, const std::function<bool(std::string_view)>& seen,
               bool overall = false);

}  // namespace vni
