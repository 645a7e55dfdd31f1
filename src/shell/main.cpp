// vni: the Velmacor Network Interface. Moves part programs between C:\PROGRAMS and the
// server on the serial line, on an 80x25 text screen in the terminal.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "console/console.h"
#include "link/serial_line.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "platform/wait.h"
#include "shell/error_policy.h"
#include "shell/menu.h"
#include "link/program.h"

namespace {

constexpr const char* kVersion = "vni 1.0";

constexpr const char* kUsage =
    "usage: vni [--help | --version]\n"
    "Velmacor Network Interface: moves part programs between C:\\PROGRAMS and the server\n"
    "on COM1 (9600 bit/s, 8N1). Every setting is fixed; the environment says where things\n"
    "are on this machine:\n"
    "  VNI_COM1     host device for COM1 (default /dev/ttyS0)\n"
    "  VNI_DRIVE_C  host directory for drive C: (default $HOME)\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::puts(kVersion);
      return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
  }

  std::string reason;
  std::unique_ptr<vni::TerminalBackend> backend = vni::TerminalBackend::Open(&reason);
  if (!backend) {
    std::fprintf(stderr, "vni: %s\n", reason.empty() ? "no usable terminal" : reason.c_str());
    return 1;
  }

  vni::Waiter waiter;
  waiter.WatchFd(backend->InputFd());
  vni::SetBreakWaiter(&waiter);

  int status = 1;
  {
    vni::ErrorState errors;
    vni::Console console(*backend, errors, waiter);
    vni::SerialLine line(errors, waiter);
    vni::Program program{console, line, errors};
    errors.Attach(console, line);
    errors.SetPolicy(vni::ErrorPolicy::IgnoreAndContinue);

    status = vni::RunProgram(program);

    line.CloseLine();
    vni::CloseAllLocalFiles();
    // The final screen stays visible in the restored terminal.
    backend->Restore(console.screen().Cells());
  }
  vni::SetBreakWaiter(nullptr);
  return status;
}
