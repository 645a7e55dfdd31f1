// vni: the Velmacor Network Interface. Moves part programs between C:\PROGRAMS and the
// server on the serial line, on an 80x25 text screen in the terminal.

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "console/console.h"
#include "link/serial_line.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "platform/wait.h"
#include "shell/error_policy.h"
#include "shell/menu.h"
#include "source/program.h"

namespace {

#ifndef VNI_VERSION
#error "VNI_VERSION (the project's version) is defined by the build"
#endif
constexpr const char* kVersion = "vni " VNI_VERSION;

// The usage names the defaults of the platform it was built for: on Windows COM1 is the
// PC's own port and C:\PROGRAMS the real directory, and there is no manual page; and the
// packed forms this build has (xz only where liblzma was there to build with).
#if defined(_WIN32)
#define VNI_USAGE_PLACES                                                                    \
  "  VNI_COM1     port of COM1 (default the PC's COM1): another port as the Device\n"       \
  "               Manager names it, such as COM7 or \\\\.\\COM12; VNI_COMn names COMn's,\n" \
  "               default the PC's COMn\n"                                                  \
  "  VNI_DRIVE_C  directory that stands for drive C:, such as D:\\CNC (default the real\n"  \
  "               drive C:, so that C:\\PROGRAMS is the real directory)\n"
#define VNI_USAGE_MORE "README.md, which comes with vni.exe, tells more.\n"
#else
#define VNI_USAGE_PLACES                                                              \
  "  VNI_COM1     host device of COM1 (default /dev/ttyS0); VNI_COMn names COMn's,\n" \
  "               default /dev/ttyS<n-1>\n"                                           \
  "  VNI_DRIVE_C  host directory of drive C: (default $HOME)\n"                       \
  "  VNI_LOCK_DIR directory of the port's lock file, LCK..NAME (default /var/lock,\n" \
  "               else /run/lock)\n"
#define VNI_USAGE_MORE "The manual page tells more: man vni\n"
#endif
#if VNI_XZ
#define VNI_USAGE_PACK                                                                     \
  "  VNI_PACK     \"off\" moves programs as plain text, \"base64\" packed but never raw\n" \
  "               (default: packed with gzip, or xz where the server has it, and base64\n" \
  "               when the server has them and the program is big enough to gain; the\n"   \
  "               packed bytes raw where the line carries all 256 byte values)\n"
#else
#define VNI_USAGE_PACK                                                                      \
  "  VNI_PACK     \"off\" moves programs as plain text, \"base64\" packed but never raw\n"  \
  "               (default: packed with gzip and base64 when the server has them and the\n" \
  "               program is big enough to gain; the packed bytes raw where the line\n"     \
  "               carries all 256 byte values; this build has no xz)\n"
#endif

constexpr const char* kUsage =
    "usage: vni [--help | --version]\n"
    "Velmacor Network Interface: moves part programs between C:\\PROGRAMS and the server\n"
    "on COM1 (8N1, no flow control). The environment says where things are on this\n"
    "machine and how to talk to the server:\n" VNI_USAGE_PLACES
    "  VNI_BAUD     the line's rate in bit/s, that of the server's console: 1200, 1800,\n"
    "               2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800,\n"
    "               500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000,\n"
    "               2500000, 3000000, 3500000 or 4000000 (default 9600; a Raspberry\n"
    "               Pi's console runs at 115200)\n"
    "  VNI_PROMPT   the text the server's prompt ends with, for a shell whose prompt ends\n"
    "               neither in \"$ \" nor in \"# \" (default: a prompt ending in \"$ \" or\n"
    "               \"# \" is recognised, whatever the user, host, colours or "
    "title)\n" VNI_USAGE_PACK
    "Exit status: 0 after key 3 or Esc at the source question, 1 after an error,\n"
    "2 for a bad option, 3 after a break, 4 when the server was never reached.\n" VNI_USAGE_MORE;

}  // namespace

int main(int argc, char** argv) {
  // One option at most; anything else is named before the usage.
  for (int i = 1; i < argc; ++i) {
    const bool help = std::strcmp(argv[i], "--help") == 0;
    const bool version = std::strcmp(argv[i], "--version") == 0;
    if (i == 1 && argc == 2 && help) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i == 1 && argc == 2 && version) {
      std::puts(kVersion);
      return 0;
    }
    if (i == 1 && (help || version)) continue;  // known, but not alone
    if (help || version) {
      std::fprintf(stderr, "vni: one option at a time ('%s' after '%s')\n", argv[i], argv[1]);
    } else {
      std::fprintf(stderr, "vni: unknown option '%s'\n", argv[i]);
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

    // Nothing may leave with the terminal still raw: a failure that no handler of the
    // program knows (memory exhausted, say) ends here, with the terminal restored and the
    // reason said.
    std::string failure;
    try {
      status = vni::RunProgram(program);
    } catch (const std::exception& e) {
      failure = e.what();
      status = 1;
    }

    line.CloseLine();
    vni::CloseAllLocalFiles();
    // The final screen stays visible in the restored terminal.
    backend->Restore(console.ShownCells());
    if (!failure.empty()) std::fprintf(stderr, "vni: stopped: %s\n", failure.c_str());
  }
  vni::SetBreakWaiter(nullptr);
  return status;
}
