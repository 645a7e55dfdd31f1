// What the terminal backends of every platform do the same: the safety nets that give the
// terminal back when the program ends by std::exit or std::terminate, and the request that
// asks a small terminal window to grow.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/terminal.h"
#include "platform/terminal_internal.h"

namespace vni {

namespace {

void (*g_restore)() = nullptr;
std::terminate_handler g_previous_terminate = nullptr;

void RestoreAtExit() {
  if (g_restore != nullptr) g_restore();
}

void RestoreOnTerminate() {
  RestoreAtExit();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

void InstallRestoreSafetyNets(void (*restore)()) {
  if (g_restore != nullptr) return;
  g_restore = restore;
  std::atexit(RestoreAtExit);
  g_previous_terminate = std::set_terminate(RestoreOnTerminate);
}

std::string WindowSizeRequest(int rows, int columns) {
  if (rows >= kRows && columns >= kColumns) return {};
  return "\x1b[8;" + std::to_string(std::max(rows, kRows)) + ";" +
         std::to_string(std::max(columns, kColumns)) + "t";
}

TerminalBackend::~TerminalBackend() = default;

}  // namespace vni
