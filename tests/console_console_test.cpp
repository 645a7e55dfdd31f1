// Console services over a headless backend: the error numbers, keys, the break, pauses in
// timer ticks, waiting without spinning, and how often the screen is presented.
#include "console/console.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "console/headless.h"
#include "platform/clock.h"
#include "platform/wait.h"
#include "support/recording_sink.h"

namespace vni {
namespace {

using test::RecordingSink;

using namespace std::chrono_literals;

// Counts presents, for the tests of how often the screen is shown.
class CountingBackend : public HeadlessBackend {
 public:
  using HeadlessBackend::HeadlessBackend;
  void Present(const CellGrid& cells, int row, int column) override {
    ++presents;
    // The base class must still get the cells and the cursor: the tests read them back through
    // RowTrimmed, Row and CursorRow.
    HeadlessBackend::Present(cells, row, column);
  }
  std::atomic<int> presents{0};
};

// CPU time of the calling thread, not of the process, so helper threads that sleep or type do not
// count. Both readings of a difference must be taken on the same thread.
int64_t ThreadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // The seconds are widened before the multiplication, so the product is 64 bits wide whatever the
  // size of tv_sec.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The member order matters: backend and console are given the waiter and console also the sink, so
// these are declared first, built first and destroyed last.
class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() : backend(&waiter), console(backend, sink, waiter) { console.ClearScreen(); }
  // The break request belongs to no object of the fixture. Clearing it here keeps a test that
  // requested one, or stopped halfway, from ending the next test's program.
  ~ConsoleTest() override { ClearBreak(); }

  Waiter waiter;
  RecordingSink sink;
  CountingBackend backend;
  Console console;
};

// One refused call. The acts are lambdas without captures, which convert to plain function
// pointers; `place` is what the sink must be told.
struct FailCase {
  const char* name;
  void (*act)(Console&);
  Place place;
  int foreground_after = 7;  // the one partial effect: a refused background keeps the new fg
};

TEST_F(ConsoleTest, OutOfRangeArgumentsRaise5AndChangeNothing) {
  const std::vector<FailCase> cases = {
      {"SetColours fg 32", [](Console& c) { c.SetColours(32, 0); }, Place::kSetColours},
      {"SetColours bg 16", [](Console& c) { c.SetColours(3, 16); }, Place::kSetColours, 3},
      {"MoveTo row 26", [](Console& c) { c.MoveTo(26, 1); }, Place::kMoveTo},
      {"MoveTo column 0", [](Console& c) { c.MoveTo(1, 0); }, Place::kMoveTo},
      {"MoveTo column 81", [](Console& c) { c.MoveTo(1, 81); }, Place::kMoveTo},
      {"Pause -0.1", [](Console& c) { c.Pause(-0.1); }, Place::kPause},
      {"Pause 86400.5", [](Console& c) { c.Pause(86400.5); }, Place::kPause},
      {"Pause NaN", [](Console& c) { c.Pause(std::numeric_limits<double>::quiet_NaN()); },
       Place::kPause},
  };
  for (const FailCase& c : cases) {
    sink.Clear();
    console.MoveTo(4, 6);
    console.SetColours(7, 0);
    const auto before = MonotonicNanos();
    c.act(console);
    // No wait at all: far below what any of them would wait if it were taken (a day).
    EXPECT_LT(MonotonicNanos() - before, 5'000'000'000) << c.name << ": no wait";
    ASSERT_EQ(sink.Raised().size(), 1u) << c.name;
    EXPECT_EQ(sink.Raised()[0].first, 5) << c.name;
    EXPECT_EQ(sink.Raised()[0].second, c.place) << c.name;
    EXPECT_EQ(console.OutputRow(), 4) << c.name;
    EXPECT_EQ(console.OutputColumn(), 6) << c.name;
    EXPECT_EQ(console.screen().Background(), 0) << c.name;
    EXPECT_EQ(console.screen().Foreground(), c.foreground_after) << c.name;
  }
}

TEST_F(ConsoleTest, InRangeArgumentsRaiseNothing) {
  console.SetColours(31, 15);
  console.MoveTo(25, 80);
  console.Pause(0);
  console.Pause(0.02);  // rounds to 0 ticks
  EXPECT_TRUE(sink.Raised().empty());
}

// A plain key reads as one byte, an extended key as NUL and a code byte, and no key as the empty
// string. ReadKey does not wait, which is why it can be called on an empty queue here.
TEST_F(ConsoleTest, KeyValuesInTheOrderTyped) {
  EXPECT_FALSE(console.KeyWaiting());
  EXPECT_EQ(console.ReadKey(), "");
  backend.PushKey(key::Extended(key::kLeft));
  backend.Type("a");
  // Joined from two one-byte strings, since a literal of NULs without a length would end at its
  // first byte and give an empty key.
  backend.PushKey(std::string(1, '\0') + std::string(1, '\0'));
  EXPECT_TRUE(console.KeyWaiting());
  EXPECT_TRUE(console.KeyWaiting()) << "testing takes nothing";
  EXPECT_EQ(console.ReadKey(), std::string("\0K", 2));
  EXPECT_EQ(console.ReadKey(), "a");
  EXPECT_EQ(console.ReadKey(), std::string(2, '\0'));
  EXPECT_FALSE(console.KeyWaiting());
  EXPECT_EQ(console.ReadKey(), "");
  EXPECT_TRUE(backend.WaitForKeysTaken(0ms));
}

// With two keys typed, testing for a key and reading the first still leave WaitForKeysTaken false;
// the second read makes it true. The 0 ms limit turns the wait into a plain query.
TEST_F(ConsoleTest, KeysTakenCountsOnlyWhatWasRead) {
  backend.Type("xy");
  ASSERT_TRUE(console.KeyWaiting());
  EXPECT_FALSE(backend.WaitForKeysTaken(0ms)) << "waiting in the queue is not taken";
  console.ReadKey();
  EXPECT_FALSE(backend.WaitForKeysTaken(0ms));
  console.ReadKey();
  EXPECT_TRUE(backend.WaitForKeysTaken(0ms));
}

// Each act must notice the pending break before it does its work: ClearScreen, for one, has to
// throw while "kept" is still on the screen.
TEST_F(ConsoleTest, BreakEndsAtTheNextWriteOrKeyAndDiscardsKeys) {
  const std::vector<std::pair<const char*, void (*)(Console&)>> ends = {
      {"WriteText", [](Console& c) { c.WriteText("x"); }},
      {"WriteLine", [](Console& c) { c.WriteLine(""); }},
      {"WriteNumber", [](Console& c) { c.WriteNumber(1); }},
      {"ClearScreen", [](Console& c) { c.ClearScreen(); }},
      {"KeyWaiting", [](Console& c) { c.KeyWaiting(); }},
      {"ReadKey", [](Console& c) { c.ReadKey(); }},
  };
  for (auto [name, act] : ends) {
    console.MoveTo(1, 1);
    console.WriteText("kept");
    // A key is left in the queue so that its being discarded can be seen after the break.
    backend.Type("q");
    ASSERT_TRUE(console.KeyWaiting());
    RequestBreak();
    // Colours, moves and the position are no screen output: they go on.
    console.SetColours(7, 0);
    // Outside the try block on purpose of the check: a ProgramEnd thrown here would escape and
    // fail the test.
    console.MoveTo(2, 1);
    try {
      act(console);
      ADD_FAILURE() << name << " did not end the program";
    } catch (const ProgramEnd& end) {
      EXPECT_EQ(end.exit_status, 3) << name;
    }
    // The request stays pending after the throw, so without this the KeyWaiting below would throw
    // again instead of reporting the queue.
    ClearBreak();
    EXPECT_FALSE(console.KeyWaiting()) << name << ": waiting keys are discarded";
    EXPECT_EQ(backend.RowTrimmed(1), "kept") << name << ": the screen keeps its contents";
  }
}

TEST_F(ConsoleTest, AfterABreakTheWaitsEndTheProgramAndTheGracePeriodLetsThemRun) {
  const std::vector<std::pair<const char*, void (*)(Console&)>> waits = {
      {"Idle", [](Console& c) { c.Idle(); }},
      {"Pause", [](Console& c) { c.Pause(0.1); }},
      {"Rest", [](Console& c) { c.Rest(20ms); }},
  };
  for (auto [name, wait] : waits) {
    RequestBreak();
    EXPECT_THROW(wait(console), ProgramEnd) << name;
    // The steps of leaving run within the grace period, and are cut short after it.
    BeginBreakGrace(0.3);
    EXPECT_NO_THROW(wait(console)) << name;
    std::this_thread::sleep_for(320ms);
    EXPECT_THROW(wait(console), ProgramEnd) << name << " after the grace period";
    ClearBreak();
  }
}

TEST_F(ConsoleTest, AFrozenScreenStaysAsItWasWhateverIsWrittenAfter) {
  console.MoveTo(1, 1);
  console.WriteText("as the break found it");
  const CellGrid at_freeze = console.screen().Cells();
  console.Freeze();
  const int presents_then = backend.presents;
  console.MoveTo(1, 1);
  console.WriteText("written while leaving");
  console.Present();
  console.Idle();
  EXPECT_EQ(backend.presents, presents_then);
  EXPECT_EQ(backend.RowTrimmed(1), "as the break found it");
  EXPECT_TRUE(console.ShownCells() == at_freeze);
  EXPECT_FALSE(console.screen().Cells() == at_freeze);
}

// The last word after a freeze goes below what the screen shows, after a blank row, and
// never makes a screen of fewer rows reach the bottom one (printed as the program ends, a
// 25-row screen scrolls its first row away on a terminal of 25 rows).
TEST_F(ConsoleTest, TheLastWordGoesBelowTheFrozenScreenWithoutGrowingItToTheBottom) {
  struct Case {
    int rows_in_use;
    int word_row;
  };
  for (const Case c :
       {Case{0, 2}, Case{3, 5}, Case{22, 24}, Case{23, 24}, Case{24, 24}, Case{25, 25}}) {
    // A console of its own for each case, frozen with these rows.
    Console frozen(backend, sink, waiter);
    frozen.ClearScreen();
    for (int row = 1; row <= c.rows_in_use; ++row) {
      frozen.MoveTo(row, 1);
      frozen.WriteText("row " + std::to_string(row));
    }
    frozen.ShowLastWord("the last word");
    EXPECT_EQ(backend.RowTrimmed(c.word_row), "the last word") << c.rows_in_use << " rows";
    for (int row = 1; row <= c.rows_in_use; ++row) {
      if (row != c.word_row) {
        EXPECT_EQ(backend.RowTrimmed(row), "row " + std::to_string(row)) << c.rows_in_use;
      }
    }
    EXPECT_EQ(frozen.ShownCells()[(c.word_row - 1) * kColumns].ch, 't');
  }
}

// No key is pushed, so the break alone can end the wait. If the breaker runs before the wait has
// begun, the request is still pending and WaitForKey throws just the same.
TEST_F(ConsoleTest, BreakFromAnotherThreadWakesAKeyWait) {
  std::thread breaker([] {
    std::this_thread::sleep_for(50ms);
    RequestBreak();
  });
  const auto before = MonotonicNanos();
  EXPECT_THROW(console.WaitForKey(), ProgramEnd);
  // Reached because EXPECT_THROW catches the exception; destroying a thread that was not joined
  // would terminate the test program.
  breaker.join();
  EXPECT_LT(MonotonicNanos() - before, 2'000'000'000);
}

TEST_F(ConsoleTest, WaitForKeySleepsUntilAKeyArrives) {
  std::atomic<bool> pushed{false};
  std::thread typist([&] {
    std::this_thread::sleep_for(300ms);
    // Set before the key is typed, so a WaitForKey that was woken by the key finds it true.
    pushed = true;
    backend.Type("k");
  });
  const int64_t cpu_before = ThreadCpuNanos();
  console.WaitForKey();
  const int64_t cpu = ThreadCpuNanos() - cpu_before;
  typist.join();
  EXPECT_TRUE(pushed) << "returned before the key";
  // Waiting does not take the key; it is still there to be read.
  EXPECT_EQ(console.ReadKey(), "k");
  // 300 ms of waiting; a spinning loop would burn most of it.
  EXPECT_LT(cpu, 30'000'000) << "CPU nanoseconds while waiting";
}

TEST_F(ConsoleTest, IdleSleepsAboutThePollInterval) {
  const auto start = std::chrono::steady_clock::now();
  const int64_t cpu_before = ThreadCpuNanos();
  int passes = 0;
  while (std::chrono::steady_clock::now() - start < 300ms) {
    console.Idle();
    ++passes;
  }
  // With a poll interval of 10 ms, 300 ms hold about 30 passes, and 5 more are allowed, which
  // makes 35. The lower bound of 5 is loose, for a busy machine.
  EXPECT_LE(passes, 300 / 10 + 5);
  EXPECT_GE(passes, 5);
  EXPECT_LT(ThreadCpuNanos() - cpu_before, 30'000'000);
}

TEST(Waiter, NotifyAndWatchedFdEndAWaitAndNotificationsCoalesce) {
  Waiter waiter;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  waiter.WatchFd(fds[0]);
  int hooks = 0;
  waiter.SetBeforeWait([&] { ++hooks; });

  // The timeout of 5 s is far above the limits checked below, so a lost wake-up shows as a failed
  // limit and not as a test that hangs.
  auto timed_wait = [&] {
    const auto before = std::chrono::steady_clock::now();
    waiter.Wait(5s);
    return std::chrono::steady_clock::now() - before;
  };
  std::thread notifier([&] {
    std::this_thread::sleep_for(20ms);
    waiter.Notify();
  });
  EXPECT_LT(timed_wait(), 2s);
  notifier.join();

  // Notified before the wait begins: the wake-up has to be remembered, and two of them count as
  // one.
  waiter.Notify();
  waiter.Notify();
  EXPECT_LT(timed_wait(), 1s);
  // The burst was consumed by one wait: the next one sleeps its timeout.
  const auto before = std::chrono::steady_clock::now();
  waiter.Wait(50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 45ms);

  // The byte is not read from the pipe, so the descriptor stays readable and a further wait could
  // end at once. That is why this step comes last.
  ASSERT_EQ(write(fds[1], "k", 1), 1);
  EXPECT_LT(timed_wait(), 1s);
  // The hook runs once per wait: three through timed_wait and the one of 50 ms.
  EXPECT_EQ(hooks, 4);
  close(fds[0]);
  close(fds[1]);
}

TEST(Waiter, RequestBreakWakesTheRegisteredWaiter) {
  Waiter waiter;
  SetBreakWaiter(&waiter);
  std::thread breaker([] {
    std::this_thread::sleep_for(20ms);
    RequestBreak();
  });
  const auto before = std::chrono::steady_clock::now();
  waiter.Wait(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  breaker.join();
  // Waking the waiter does not use up the request; it stands until ClearBreak.
  EXPECT_TRUE(BreakRequested());
  ClearBreak();
  EXPECT_FALSE(BreakRequested());
  // The waiter is a local variable, so it has to be withdrawn before it goes out of scope, or a
  // later RequestBreak would use a dead object.
  SetBreakWaiter(nullptr);
}

// A clock that jumps to the tick it is asked to sleep to, or only one tick on (an early
// wake-up), so that the tick arithmetic of Pause can be checked exactly.
struct FakeTicks {
  // Starts away from 0, so that a sleep to a tick count instead of to an absolute tick would show.
  int64_t now = 1000;
  bool early_wakeups = false;
  int sleeps = 0;
};

TEST_F(ConsoleTest, PauseWaitsItsTickCount) {
  const std::vector<std::pair<double, int64_t>> cases = {
      {0, 0},   {0.02, 0}, {0.0275, 1}, {0.055, 1}, {0.1, 2},        {0.2, 4},
      {0.5, 9}, {1, 18},   {2.5, 46},   {60, 1092}, {86400, 1573040}};
  for (bool early : {false, true}) {
    for (auto [seconds, ticks] : cases) {
      if (early && ticks > 100) continue;
      FakeTicks fake;
      fake.early_wakeups = early;
      console.SetClock([&] { return fake.now; },
                       [&](int64_t tick) {
                         ++fake.sleeps;
                         fake.now = fake.early_wakeups ? fake.now + 1 : tick;
                       });
      console.Pause(seconds);
      EXPECT_EQ(fake.now - 1000, ticks) << seconds << " s, early wake-ups " << early;
      if (!early) {
        EXPECT_LE(fake.sleeps, 1) << seconds;
      }
    }
  }
  EXPECT_TRUE(sink.Raised().empty());
}

TEST_F(ConsoleTest, PauseOfHalfASecondEndsAtTheNinthTickBoundaryAndKeepsKeys) {
  console.WriteText("first");
  console.WriteText(" second");  // too soon after the first to be presented by itself
  // The key arrives during the pause. It must neither cut the pause short nor be lost.
  std::thread typist([&] {
    std::this_thread::sleep_for(100ms);
    backend.Type("z");
  });
  const int64_t ticks_before = TickCount();
  const int64_t nanos_before = MonotonicNanos();
  const int64_t cpu_before = ThreadCpuNanos();
  console.Pause(0.5);
  const int64_t nanos = MonotonicNanos() - nanos_before;
  const int64_t ticks_after = TickCount();
  typist.join();
  EXPECT_GE(ticks_after - ticks_before, 9);
  EXPECT_LE(ticks_after - ticks_before, 10);
  // A tick lasts about 54.9 ms. A pause begun just before a boundary reaches the ninth one after
  // little more than 8 ticks, 439 ms; begun just after one, it takes nearly 9, 494 ms. The margins
  // cover the clock readings and a late wake-up.
  EXPECT_GE(nanos, TickStartNanos(8) - TickStartNanos(0) - 1'000'000);
  EXPECT_LT(nanos, TickStartNanos(9) - TickStartNanos(0) + 60'000'000);
  EXPECT_LT(ThreadCpuNanos() - cpu_before, 20'000'000) << "a pause sleeps";
  EXPECT_EQ(backend.RowTrimmed(1), "first second") << "presented before sleeping";
  ASSERT_TRUE(console.KeyWaiting());
  EXPECT_EQ(console.ReadKey(), "z");
}

TEST_F(ConsoleTest, StreamingOutputIsPresentedAtMostAboutSixtyTimesASecond) {
  const int before = backend.presents;
  const auto start = std::chrono::steady_clock::now();
  long bytes = 0;
  while (std::chrono::steady_clock::now() - start < 300ms) {
    console.WriteLine("N0010 G01 X10.000 Y20.000 F150");
    bytes += 31;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int presents = backend.presents - before;
  EXPECT_GT(bytes, 10000);
  // The limit uses the time measured, as the loop may overrun: 0.3 s allows 18 + 2 = 20 presents.
  EXPECT_LE(presents, static_cast<int>(seconds * 60) + 2);
  EXPECT_GE(presents, 3) << "output that streams is still shown as it goes";
  console.Present();
  // The last line stands on row 24, because its line end scrolled the screen and left row 25
  // blank.
  EXPECT_EQ(backend.RowTrimmed(24), "N0010 G01 X10.000 Y20.000 F150");
}

TEST_F(ConsoleTest, OutputInBurstsBetweenIdlesIsPresentedAtMostAboutSixtyTimesASecond) {
  // A receive on a fast line idles after every burst of the line, thousands of times a
  // second; showing the screen at each of them would cost more than the line itself.
  const int before = backend.presents;
  const auto start = std::chrono::steady_clock::now();
  int bursts = 0;
  while (std::chrono::steady_clock::now() - start < 300ms) {
    console.WriteLine("N0010 G01 X10.000 Y20.000 F150 " + std::to_string(++bursts));
    // Makes the Idle below return without sleeping its poll interval. At 10 ms a pass the loop
    // would reach about 30 bursts, well short of the 200 asked for.
    waiter.Notify();  // the next burst has arrived
    console.Idle();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int presents = backend.presents - before;
  EXPECT_GT(bursts, 200);
  EXPECT_LE(presents, static_cast<int>(seconds * 60) + 2);
  EXPECT_GE(presents, 3) << "output that streams is still shown as it goes";
  // Once the output stops, idling shows the last of it within the present interval.
  for (const auto until = std::chrono::steady_clock::now() + 50ms;
       std::chrono::steady_clock::now() < until;) {
    console.Idle();
  }
  EXPECT_EQ(backend.RowTrimmed(24), "N0010 G01 X10.000 Y20.000 F150 " + std::to_string(bursts));
}

TEST_F(ConsoleTest, PresentOnlyWhenScreenOrCursorChanged) {
  console.Present();
  const int before = backend.presents;
  console.Present();
  console.Idle();
  EXPECT_EQ(backend.presents, before);
  console.MoveTo(10, 10);  // the cursor moves, nothing is written
  console.Present();
  EXPECT_EQ(backend.presents, before + 1);
  EXPECT_EQ(backend.CursorRow(), 10);
  EXPECT_EQ(backend.CursorColumn(), 10);
  console.MoveTo(25, 80);
  console.WriteText("!");
  // Idling shows the change once the present interval (about 17 ms) has passed: waited
  // for as an event, with a bound a loaded machine cannot reach.
  const size_t frames = backend.Frames();
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       backend.Frames() == frames && std::chrono::steady_clock::now() < until;) {
    console.Idle();
  }
  EXPECT_EQ(backend.Frames(), frames + 1);
  EXPECT_EQ(backend.CursorRow(), 25);
  EXPECT_EQ(backend.CursorColumn(), 1) << "wrap pending shows the cursor at row 25, column 1";
  EXPECT_EQ(backend.Row(25)[79], '!');
}

// TickStartNanos has to give the first nanosecond of a tick: TicksAt of it is the tick itself, and
// one nanosecond earlier is the tick before. The last value, twenty years of ticks, is about
// 6.3e17 ns; that fits in 64 bits, but a product with a factor above 14 would not.
TEST(Clock, TickBoundariesAreExact) {
  for (int64_t tick : {int64_t{0}, int64_t{1}, int64_t{9}, int64_t{59658}, int64_t{59659},
                       int64_t{123456789}, int64_t{1573040} * 365 * 20}) {
    const int64_t start = TickStartNanos(tick);
    EXPECT_EQ(TicksAt(start), tick) << tick;
    if (start > 0) {
      EXPECT_EQ(TicksAt(start - 1), tick - 1) << tick;
    }
  }
  // 18.2065 ticks a second: 1820648193 ticks in 1e8 seconds (to the nanosecond).
  EXPECT_EQ(TicksAt(int64_t{100'000'000} * 1'000'000'000), 1820648193);
  // The fraction is cut off, not rounded: a tick counts once it has begun.
  EXPECT_EQ(TicksAt(int64_t{1'000'000} * 1'000'000'000), 18206481);  // 18206481.93...
  const int64_t now = TickCount();
  EXPECT_GE(TickCount(), now);
}

// The headless backend keeps every row it was shown, so that a test can wait for a row that
// stood for one frame only, and for one shown after a point.
TEST(HeadlessBackend, RowsThatWentByStayFoundAfterTheyAreOverwritten) {
  auto frame = [](std::vector<std::string> rows) {
    CellGrid cells{};
    for (Cell& cell : cells) cell.ch = ' ';
    for (size_t row = 0; row < rows.size(); ++row) {
      for (size_t column = 0; column < rows[row].size(); ++column) {
        cells[row * kColumns + column].ch = static_cast<uint8_t>(rows[row][column]);
      }
    }
    return cells;
  };
  HeadlessBackend backend;
  EXPECT_EQ(backend.Frames(), 0u);
  backend.Present(frame({"title", "N10 G1"}), 1, 1);
  backend.Present(frame({"title", "N20 G1"}), 1, 1);
  const size_t mark = backend.ShownCount();
  backend.Present(frame({"title", "N30 G1", "N20 G1"}), 1, 1);  // N20 moved down a row
  backend.Present(frame({"title", "done"}), 1, 1);
  EXPECT_EQ(backend.Frames(), 4u);
  EXPECT_FALSE(backend.WaitForText("N20 G1", 0ms));  // no longer on the screen
  EXPECT_TRUE(backend.WaitForShown("N10 G1", 0ms));
  EXPECT_TRUE(backend.WaitForShown("N20", 0ms, mark));  // seen again at its new place
  EXPECT_FALSE(backend.WaitForShown("N10", 0ms, mark));
  // The first frame gives all its rows; later ones only those that changed.
  const std::vector<std::string> shown = backend.Shown();
  ASSERT_EQ(shown.size(), size_t{kRows} + 5);
  EXPECT_EQ(shown[0], "title");
  EXPECT_EQ(shown[1], "N10 G1");
  EXPECT_EQ(std::vector<std::string>(shown.begin() + kRows, shown.end()),
            (std::vector<std::string>{"N20 G1", "N30 G1", "N20 G1", "done", ""}));
  // A row shown while a test waits ends the wait.
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    backend.Present(frame({"title", "N40 G1"}), 1, 1);
  });
  EXPECT_TRUE(backend.WaitForShown("N40", 10s, backend.ShownCount()));
  later.join();
}

}  // namespace
}  // namespace vni
