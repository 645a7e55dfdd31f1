// Console services: the screen and keyboard operations that the rest of the program uses,
// with their error numbers, the break check and the pause that counts timer ticks.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "console/screen.h"
#include "platform/console_backend.h"
#include "platform/errors.h"
#include "platform/wait.h"

namespace vni {

// The screen's colours: text, highlighted text, and the background.
inline constexpr int NormalColour = 7;
inline constexpr int HighlightColour = 15;
inline constexpr int BackgroundColour = 0;

// Extended key codes (second byte of a two-byte key value).
namespace key {
inline constexpr int kHome = 71, kUp = 72, kPageUp = 73, kLeft = 75, kRight = 77, kEnd = 79,
                     kDown = 80, kPageDown = 81, kInsert = 82, kDelete = 83;
inline constexpr int kF1 = 59;  // F1..F10 are 59..68
inline constexpr int kF11 = 133, kF12 = 134;
inline constexpr char kEnter = 13, kEsc = 27, kBackspace = 8, kTab = 9;
// The two-byte value of an extended key.
inline std::string Extended(int code) {
  return std::string{'\0', static_cast<char>(code)};
}
}  // namespace key

class Console {
 public:
  // The backend presents the screen and delivers keys; errors go to `errors`; every wait
  // of the program sleeps on `waiter`, which this console also wakes for keys.
  Console(ConsoleBackend& backend, ErrorSink& errors, Waiter& waiter);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void ClearScreen();
  void SetColours(int foreground, int background);  // 5 when out of range
  void MoveTo(int row, int column);                 // 5 when off the screen
  void WriteText(std::string_view text);
  void WriteLine(std::string_view text);
  void WriteNumber(long number);
  int OutputRow() const;
  int OutputColumn() const;
  bool KeyWaiting();
  std::string ReadKey();       // empty when no key is waiting
  void Pause(double seconds);  // 5 when below 0 or above 86400

  // Waits until a key is waiting (does not take it).
  void WaitForKey();
  // Sleeps on the waiter until the next event or the poll interval.
  void Idle();
  // Sleeps for `duration` unless a key arrives first, whatever the line does meanwhile: a
  // reader of a slow line takes its bytes in handfuls instead of one wake-up a byte.
  void Rest(std::chrono::milliseconds duration);
  // Holds back presenting while a group of writes that belong together is made (a scroll
  // and the row it restores, say), so the terminal never shows the group half done. The
  // group is shown at the end, at the usual pace.
  class UpdateGroup {
   public:
    explicit UpdateGroup(Console& console) : console_(console) { ++console_.held_; }
    ~UpdateGroup() {
      if (--console_.held_ == 0) console_.MaybePresent();
    }
    UpdateGroup(const UpdateGroup&) = delete;
    UpdateGroup& operator=(const UpdateGroup&) = delete;

   private:
    Console& console_;
  };

  // Presents the screen now if it changed (the waiter calls this before sleeping; writes
  // call it at most about 60 times a second while output streams).
  void Present();

  // The timer behind Pause: the current tick count, and a sleep until a given tick has
  // begun. Tests inject a clock here; the default is TickCount of platform/clock.h.
  using TickSource = std::function<int64_t()>;
  using TickSleeper = std::function<void(int64_t tick)>;
  void SetClock(TickSource tick_count, TickSleeper sleep_until_tick);

  // From now on nothing more reaches the terminal: the screen it shows stays as it is while
  // the program leaves (after a break), whatever is written meanwhile.
  void Freeze();
  // Once frozen: `text` takes a row of what the terminal shows (light grey on black, cut at
  // 80 columns), the second below the last row in use where that is above the bottom row,
  // else the last row in use (see ShowLastWord in console.cpp), and goes to the
  // terminal at once: the program's last word as it ends. Nothing else of the frozen
  // screen changes.
  void ShowLastWord(std::string_view text);
  // The cells the terminal shows: the screen, or what it was when frozen.
  const CellGrid& ShownCells() const { return frozen_ ? frozen_cells_ : screen_.Cells(); }

  const Screen& screen() const { return screen_; }
  ConsoleBackend& backend() { return backend_; }
  Waiter& waiter() { return waiter_; }

 private:
  void CheckBreak();  // throws ProgramEnd when a break is due (see BreakDue)
  void MaybePresent();
  bool PresentUpToDate() const;

  ConsoleBackend& backend_;
  ErrorSink& errors_;
  Waiter& waiter_;
  Screen screen_;
  std::deque<std::string> keys_;
  unsigned long presented_generation_ = ~0UL;
  int presented_row_ = 0;
  int presented_column_ = 0;
  long long last_present_nanos_ = 0;
  // When a wait of Idle last ended before its time (a key, a byte, a wake-up) or there
  // was something to show: after a second without either, Idle sleeps longer.
  long long busy_nanos_ = 0;
  int held_ = 0;  // open UpdateGroups
  bool frozen_ = false;
  CellGrid frozen_cells_{};
  TickSource tick_count_;
  TickSleeper sleep_until_tick_;
};

// a-z and the code page 437 letters 132 148 129 130 164 134 135 to their capitals.
std::string UpperCase(std::string_view text);

}  // namespace vni
