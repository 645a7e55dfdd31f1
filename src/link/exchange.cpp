// One command's round trip: the numbered line, its resending, the reading of its reply.
#include "link/exchange.h"

#include <algorithm>
#include <string>
#include <utility>

#include "link/guard.h"
#include "link/port_settings.h"
#include "platform/clock.h"

namespace vni {

namespace {

// The most taken from the line at a time, so that a stop is seen between reads.
constexpr int kReadAtMost = 512;
// Fewer bytes than this at a time: the line is slow, the next read waits a moment.
constexpr size_t kHandful = 64;
constexpr std::chrono::milliseconds kHandfulRest{8};

}  // namespace

Duration WireTime(const Session& session, size_t bytes) {
  LineParams params;
  if (const auto parsed = ParsePortSpec(session.settings.PortSpec)) params = parsed->params;
  const int bits = 1 + params.data_bits + (params.parity == 'N' ? 0 : 1) + params.stop_bits;
  return Duration(static_cast<int64_t>(bytes) * bits * 1'000'000'000LL / std::max(params.baud, 1));
}

Exchange::Exchange(Session& session, std::string_view body)
    : session_(session),
      line_(GuardedLine(session.shell.next_frame, body, session.shell.sum_kind)),
      reader_(session.shell.next_frame),
      tail_(session.settings.PromptOverride),
      last_arrival_(MonotonicNanos()) {
  // The one place where a command gets its number.
  ++session.shell.next_frame;
  session.line.SendLine(line_);
}

Exchange::Exchange(Session& session, std::string_view body, SelfTest)
    : session_(session),
      line_(GuardedLine(session.shell.next_frame, body, session.shell.sum_kind)),
      reader_(session.shell.next_frame),
      tail_(session.settings.PromptOverride),
      sends_(kSends),
      last_arrival_(MonotonicNanos()) {
  ++session.shell.next_frame;
  std::string wrong = line_;
  wrong[1] = wrong[1] == '1' ? '2' : '1';  // the first digit of the check
  session.line.SendLine(wrong);
  session.line.SendLine(line_);
}

Duration Exchange::Silent() const {
  return Duration(MonotonicNanos() - last_arrival_);
}

void Exchange::Touch() {
  last_arrival_ = MonotonicNanos();
}

bool Exchange::Flush(ReplySink& sink) {
  if (out_.empty()) return true;
  const bool fine = sink.Output(out_);
  out_.clear();
  return fine;
}

bool Exchange::Take(std::string_view bytes, ReplySink& sink) {
  tail_.Feed(bytes);
  while (!bytes.empty()) {
    if (reader_.Ended()) {
      // The next command's: the reader prints nothing between two commands.
      session_.shell.ahead.append(bytes);
      break;
    }
    if (const uint64_t raw = sink.RawWanted(); raw > 0) {
      // Every byte value is data here: no token parser sees them.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(raw, bytes.size()));
      if (!sink.Raw(bytes.substr(0, n))) return false;
      bytes.remove_prefix(n);
      continue;
    }
    // A byte at a time up to a line end, where a raw section may begin.
    size_t k = 0;
    while (k < bytes.size() && !reader_.Ended()) {
      reader_.Feed(static_cast<uint8_t>(bytes[k++]), out_);
      if (!out_.empty() && out_.back() == '\n') break;
    }
    bytes.remove_prefix(k);
    if (!Flush(sink)) return false;
  }
  if (!reader_.Started() && reader_.Refusals() > refusals_) {
    // Damaged on the way: the same line again. Should the first one have run after all,
    // the reader knows its number and does not run it twice.
    refusals_ = reader_.Refusals();
    if (sends_ < kSends) {
      session_.line.SendLine(line_);
      ++sends_;
    }
  }
  return true;
}

bool Exchange::Poll(ReplySink& sink) {
  if (broken_) return false;
  std::string& ahead = session_.shell.ahead;
  if (!ahead.empty() && !reader_.Ended()) {
    const std::string kept = std::exchange(ahead, std::string());
    Touch();
    if (!Take(kept, sink)) broken_ = true;
    return !broken_;
  }
  const std::optional<int> waiting = session_.line.WaitingCount();
  if (!waiting) return false;
  if (*waiting == 0) return true;
  const std::optional<std::string> bytes = session_.line.ReadBytes(std::min(*waiting, kReadAtMost));
  if (!bytes) return false;
  Touch();
  if (!Take(*bytes, sink)) broken_ = true;
  return !broken_;
}

Ending Exchange::Read(ReplySink& sink, const Waits& waits, const std::function<bool()>& until) {
  const Duration quiet = waits.quiet == Duration::max()
                             ? waits.quiet
                             : waits.quiet + WireTime(session_, line_.size() + 1);
  while (!reader_.Ended()) {
    if (until && until()) return Ending::kUntil;
    const bool ahead = !session_.shell.ahead.empty();
    const std::optional<int> waiting = ahead ? std::optional<int>(1) : session_.line.WaitingCount();
    if (!waiting) return Ending::kLineFailed;
    if (*waiting > 0) {
      const int64_t before = last_arrival_;
      if (!Poll(sink)) return broken_ ? Ending::kDamaged : Ending::kLineFailed;
      if (waits.in_handfuls && last_arrival_ != before && *waiting < static_cast<int>(kHandful)) {
        session_.console.Rest(kHandfulRest);
      }
      continue;
    }
    if (waits.stop && waits.stop()) return Ending::kStopped;
    const Duration silent = Silent();
    if (reader_.Damaged() && silent >= kDamagedEndQuiet) return Ending::kDamaged;
    if (waits.give_up && waits.give_up(silent)) return Ending::kDamaged;
    if (silent >= quiet) return Ending::kSilent;
    session_.console.Idle();
  }
  return reader_.Damaged() ? Ending::kDamaged : Ending::kEnded;
}

bool KeptOutput::Output(std::string_view bytes) {
  if (each_) each_(bytes);
  const size_t room = keep_ - std::min(keep_, text_.size());
  if (bytes.size() > room) whole_ = false;
  text_.append(bytes.substr(0, room));
  return true;
}

bool AwaitText(Session& session, Duration quiet, const std::function<bool(std::string_view)>& seen,
               bool overall) {
  int64_t since = MonotonicNanos();
  while (MonotonicNanos() - since < quiet.count()) {
    std::string ahead = std::exchange(session.shell.ahead, std::string());
    if (!ahead.empty() && seen(ahead)) return true;
    const std::optional<int> waiting = session.line.WaitingCount();
    if (!waiting) return false;
    if (*waiting == 0) {
      session.console.Idle();
      continue;
    }
    const std::optional<std::string> bytes =
        session.line.ReadBytes(std::min(*waiting, kReadAtMost));
    if (!bytes) return false;
    if (!overall) since = MonotonicNanos();
    if (seen(*bytes)) return true;
  }
  return false;
}

void DiscardReplies(Session& session) {
  session.shell.ahead.clear();
  session.line.DiscardInput();
}

}  // namespace vni
