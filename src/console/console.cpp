// Console services on top of the Screen model: error reporting, keys, the break check,
// pauses counted in timer ticks, and presenting the screen to the backend.
#include "console/console.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/clock.h"
#include "platform/terminal_text.h"

namespace vni {

namespace {

// While output streams the screen is shown at most this often (about 60 times a second).
constexpr long long kPresentIntervalNanos = 1000000000LL / 60;
constexpr double kMaxPauseSeconds = 86400;
// Idle's waits once nothing has happened for kSlowAfterNanos; one that ended more than
// kEarlyMarginNanos before its time was ended by an event.
constexpr std::chrono::milliseconds kSlowPoll{50};
constexpr long long kSlowAfterNanos = 1'000'000'000;
constexpr long long kEarlyMarginNanos = 2'000'000;
// Not on Windows, where the console's input handle is what ends a wait for a key: with
// the longer waits the final screen under Wine came out scrolled by a row after keys
// typed just before the exit, so there the waits stay short.
#ifdef _WIN32
constexpr bool kSlowPollAllowed = false;
#else
constexpr bool kSlowPollAllowed = true;
#endif

}  // namespace

Console::Console(ConsoleBackend& backend, ErrorSink& errors, Waiter& waiter)
    : backend_(backend), errors_(errors), waiter_(waiter) {
  SetClock(nullptr, nullptr);
  waiter_.WatchFd(backend_.InputFd());
  // Before every sleep: show what was written, and take typed keys into the queue so that
  // unread terminal input never keeps the wait from sleeping.
  waiter_.SetBeforeWait([this] {
    MaybePresent();
    backend_.PollKeys(keys_);
  });
  SetBreakWaiter(&waiter_);
}

Console::~Console() {
  waiter_.SetBeforeWait(nullptr);
  SetBreakWaiter(nullptr);
}

void Console::SetClock(TickSource tick_count, TickSleeper sleep_until_tick) {
  tick_count_ = tick_count ? std::move(tick_count) : TickSource(&TickCount);
  sleep_until_tick_ =
      sleep_until_tick ? std::move(sleep_until_tick)
                       : TickSleeper([](int64_t tick) { SleepUntilNanos(TickStartNanos(tick)); });
}

void Console::CheckBreak() {
  if (!BreakDue()) return;
  // The keys still waiting are discarded; the screen keeps its contents.
  keys_.clear();
  Present();
  throw ProgramEnd{kExitBreak};
}

void Console::Freeze() {
  if (frozen_) return;
  Present();
  frozen_cells_ = screen_.Cells();
  frozen_ = true;
  // No key is read any more: a terminal that hung up (it was closed) wakes no wait.
  waiter_.WatchFd(-1);
}

void Console::ClearScreen() {
  CheckBreak();
  screen_.Clear();
  MaybePresent();
}

void Console::SetColours(int foreground, int background) {
  if (!screen_.SetColours(foreground, background))
    errors_.Raise(err::kIllegalCall, Place::kSetColours);
}

void Console::MoveTo(int row, int column) {
  if (!screen_.MoveTo(row, column)) errors_.Raise(err::kIllegalCall, Place::kMoveTo);
}

void Console::WriteText(std::string_view text) {
  CheckBreak();
  screen_.WriteText(text);
  MaybePresent();
}

void Console::WriteLine(std::string_view text) {
  CheckBreak();
  screen_.WriteLine(text);
  MaybePresent();
}

void Console::WriteNumber(long number) {
  CheckBreak();
  screen_.WriteNumber(number);
  MaybePresent();
}

int Console::OutputRow() const {
  return screen_.OutputRow();
}

int Console::OutputColumn() const {
  return screen_.OutputColumn();
}

bool Console::KeyWaiting() {
  CheckBreak();
  if (keys_.empty()) backend_.PollKeys(keys_);
  return !keys_.empty();
}

std::string Console::ReadKey() {
  CheckBreak();
  if (keys_.empty()) backend_.PollKeys(keys_);
  if (keys_.empty()) return {};
  std::string key = std::move(keys_.front());
  keys_.pop_front();
  backend_.KeyTaken();
  return key;
}

void Console::Pause(double seconds) {
  // The negated test also refuses NaN.
  if (!(seconds >= 0 && seconds <= kMaxPauseSeconds)) {
    errors_.Raise(err::kIllegalCall, Place::kPause);
    return;
  }
  const long ticks = std::lround(seconds * kTicksPerSecond);
  if (ticks == 0) return;
  Present();
  // The pause ends at the ticks-th tick boundary after now; keys typed meanwhile stay
  // in the keyboard queue.
  const int64_t target = tick_count_() + ticks;
  while (tick_count_() < target) {
    CheckBreak();
    sleep_until_tick_(target);
  }
  CheckBreak();
}

void Console::WaitForKey() {
  while (!KeyWaiting()) Idle();
}

void Console::Idle() {
  // While output streams the program idles between bursts of the line, often thousands of
  // times a second; the screen is shown at most kPresentIntervalNanos apart all the same.
  // When a change is still to be shown, the sleep ends when it may be, so the last state
  // always reaches the terminal.
  //
  // Keys, the line's bytes and a break end the wait at once whatever its timeout, which
  // only bounds how late the caller's own checks come (a deadline, a quiet time). After a
  // second in which nothing ended a wait early and nothing was to be shown, the waits are
  // kSlowPoll long: a program that waits for an operator wakes 20 times a second, not
  // 100, which on a busy machine is the difference between next to nothing and a few
  // per cent of a core.
  CheckBreak();
  MaybePresent();
  const long long start = MonotonicNanos();
  auto timeout = Waiter::kPollInterval;
  if (!PresentUpToDate()) {
    const long long due = last_present_nanos_ + kPresentIntervalNanos - start;
    const auto due_ms = std::chrono::milliseconds(std::max(1LL, due / 1000000 + 1));
    timeout = std::min(timeout, due_ms);
    busy_nanos_ = start;
  } else if (kSlowPollAllowed && start - busy_nanos_ > kSlowAfterNanos) {
    timeout = kSlowPoll;
  }
  waiter_.Wait(timeout);
  const long long end = MonotonicNanos();
  if (end - start + kEarlyMarginNanos < std::chrono::nanoseconds(timeout).count()) {
    busy_nanos_ = end;
  }
}

void Console::Rest(std::chrono::milliseconds duration) {
  const long long end = MonotonicNanos() + std::chrono::nanoseconds(duration).count();
  while (!KeyWaiting()) {
    const long long left = end - MonotonicNanos();
    if (left <= 0) return;
    MaybePresent();
    waiter_.Rest(
        std::min(Waiter::kPollInterval, std::chrono::milliseconds(std::max(1LL, left / 1000000))));
  }
}

void Console::ShowLastWord(std::string_view text) {
  Freeze();
  // Below what the screen shows, after a blank row, where there is room. The rows in use
  // are not made more than 24 where they were fewer (a terminal of 25 rows would scroll the
  // first one away as the final screen is printed): the last row in use is taken instead.
  const int last = LastShownRow(frozen_cells_);
  const int at = std::min(last + 2, std::max(last, kRows - 1));
  Cell* row = &frozen_cells_[(at - 1) * kColumns];
  const size_t shown = std::min(text.size(), static_cast<size_t>(kColumns));
  for (int column = 0; column < kColumns; ++column) {
    row[column] = Cell{static_cast<size_t>(column) < shown ? static_cast<uint8_t>(text[column])
                                                           : static_cast<uint8_t>(' '),
                       0x07};
  }
  backend_.Present(frozen_cells_, at, std::min(static_cast<int>(shown) + 1, kColumns));
}

bool Console::PresentUpToDate() const {
  return screen_.Generation() == presented_generation_ && screen_.OutputRow() == presented_row_ &&
         screen_.OutputColumn() == presented_column_;
}

void Console::Present() {
  if (frozen_ || PresentUpToDate()) return;
  const int row = screen_.OutputRow();
  const int column = screen_.OutputColumn();
  backend_.Present(screen_.Cells(), row, column);
  presented_generation_ = screen_.Generation();
  presented_row_ = row;
  presented_column_ = column;
  last_present_nanos_ = MonotonicNanos();
}

void Console::MaybePresent() {
  if (held_ == 0 && MonotonicNanos() - last_present_nanos_ >= kPresentIntervalNanos) Present();
}

std::string UpperCase(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    const auto byte = static_cast<unsigned char>(c);
    unsigned char to = byte;
    if (byte >= 'a' && byte <= 'z') {
      to = static_cast<unsigned char>(byte - 'a' + 'A');
    } else {
      switch (byte) {
        case 132:
          to = 142;
          break;  // a diaeresis
        case 148:
          to = 153;
          break;  // o diaeresis
        case 129:
          to = 154;
          break;  // u diaeresis
        case 130:
          to = 144;
          break;  // e acute
        case 164:
          to = 165;
          break;  // n tilde
        case 134:
          to = 143;
          break;  // a ring
        case 135:
          to = 128;
          break;  // c cedilla
        default:
          break;
      }
    }
    c = static_cast<char>(to);
  }
  return upper;
}

}  // namespace vni
