// The break signals of the POSIX terminal backend, and what the second one does when the
// program has to end at once: put back the terminal's saved modes and write the emergency
// reset, with nothing but async-signal-safe calls.
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/errors.h"
#include "platform/terminal_internal.h"
#include "platform/wait.h"

namespace vni {

namespace {

// What the signal handler writes when it has to give the terminal back at once.
termios g_saved_termios{};
bool g_have_saved_termios = false;
char g_emergency_reset[256] = {};

void EmergencyRestore() {
  // Only async-signal-safe calls.
  if (g_have_saved_termios) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  ssize_t ignored = write(STDOUT_FILENO, g_emergency_reset, std::strlen(g_emergency_reset));
  (void)ignored;
}

// When the first break signal came (CLOCK_MONOTONIC nanoseconds), 0 before.
std::atomic<int64_t> g_first_break_nanos{0};
static_assert(std::atomic<int64_t>::is_always_lock_free);
// Signals that come this soon after the first are the same break: a terminal that closes
// hangs up vni, and the shell that ran it passes the hang-up on again.
constexpr int64_t kSameBreakNanos = 500'000'000;

int64_t SignalSafeNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void OnBreakSignal(int) {
  // The first signal is a break: the program stops what it does, leaves the server (for
  // two seconds at most) and restores the terminal on the way out. A later one, while that
  // is still going on, ends the program at once.
  const int64_t now = SignalSafeNanos();
  const int64_t first = g_first_break_nanos.load();
  if (first != 0) {
    if (now - first < kSameBreakNanos) return;
    EmergencyRestore();
    _exit(kExitBreak);
  }
  g_first_break_nanos.store(now);
  RequestBreak();
}

}  // namespace

void SaveTerminalModes() {
  if (tcgetattr(STDIN_FILENO, &g_saved_termios) == 0) g_have_saved_termios = true;
}

void SetEmergencyReset(const std::string& reset) {
  std::strncpy(g_emergency_reset, reset.c_str(), sizeof g_emergency_reset - 1);
}

void InstallBreakSignals() {
  struct sigaction action {};
  action.sa_handler = OnBreakSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked wait returns and the break is seen
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &action, nullptr);
}

}  // namespace vni
