// Fuzzes the lsblk probe: the real ChooseSource sends its framed "lsblk" through a
// scripted line, and the input is what the server's terminal shows between the tokens.
// The first byte chooses the operator's answer should the source prompt come (U, N, Esc,
// or a key it ignores and then N), whether the end token comes at all, and whether the
// mount succeeds. The probe must end by itself; the prompt may come only for an output
// that lists a partition of an "sd" disk, and the stick mounted is the one listed first;
// the source, the stick's flag and the mount point are what the answer and the server's
// reply say; nothing else goes to the server.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "link/shell_session.h"
#include "source/source.h"

using namespace vni;
using namespace vni::fuzz;

namespace {

constexpr std::string_view kUsbPattern = "\x94\x80sd";
constexpr std::string_view kSourcePrompt =
    "USB drive found: Press U for USB, N for Net, Esc to quit";

[[noreturn]] void Broken(const char* rule, Session& session, std::string_view detail) {
  std::string what = std::string(rule) + ": \"" + std::string(detail) + "\"";
  Fail(what.c_str(), session.screen().Text(), ScriptedServer::Get().Sent());
}

// What the program reads of the output: up to the end token of frame 1 (lsblk is the
// first command of the session), escape sequences taken out.
std::string Searched(const std::string& wire) {
  const std::string output = wire.substr(0, wire.find("\x1e"
                                                      "E1:"));
  EscapeFilter filter;
  std::string text;
  for (const char c : output) {
    if (filter.Keep(static_cast<uint8_t>(c))) text.push_back(c);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Initialize(20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const char answers[] = {'U', 'N', '\x1b', 'x'};
  const char answer = answers[flags & 3];
  const bool ends = (flags & 4) == 0;
  const bool mount_fails = (flags & 8) != 0;
  const std::string wire(reinterpret_cast<const char*>(data) + 1, size - 1);

  Places::Get().Clean();
  ScriptedServer::Get().Reset([&](const std::string& line) -> std::string {
    const auto framed = Unframe(AfterInterrupt(line));
    if (!framed) return PlainReply();
    if (framed->body == "lsblk") return FramedOrCut(framed->frame, wire, 0, ends);
    if (framed->body.rfind("(cd && sudo -n mount /dev/", 0) == 0) {
      return mount_fails ? FramedWire(framed->frame, "mount: /home/pi/usb: not mounted.\r\n", 32)
                         : FramedWire(framed->frame, "/home/pi/usb\r\n", 0);
    }
    return FramedWire(framed->frame, "", 0);
  });

  Session session;
  bool prompted = false;
  const int status = session.Run(
      [](Program& program) {
        program.line.OpenLine(program.settings.PortSpec);
        ChooseSource(program);
      },
      [&](Session& s) {
        if (!s.WaitForRow(2, kSourcePrompt, 5s)) return;
        prompted = true;
        s.screen().PushKey(std::string(1, answer));
        if (answer == 'x') s.screen().PushKey("n");
      });

  const Program& program = session.program();
  const std::string sent = ScriptedServer::Get().Sent();
  const std::vector<std::string> bodies = test::SentBodies(sent);
  const std::string searched = Searched(wire);
  const size_t at = searched.find(kUsbPattern);
  // Only lsblk, and the checks after interrupts when it was not answered in time.
  auto only_lsblk = [&] {
    if (bodies.empty() || bodies.front() != "lsblk") return false;
    for (size_t i = 1; i < bodies.size(); ++i) {
      if (bodies[i] != ":") return false;
    }
    return true;
  };
  if (!prompted) {
    if (status != -1) Broken("the probe ended the program", session, std::to_string(status));
    if (program.settings.RemoteDir != "/share" || program.UsbMounted) {
      Broken("the source changed without a prompt", session, program.settings.RemoteDir);
    }
    if (!only_lsblk()) Broken("more than lsblk was sent", session, sent);
    return 0;
  }
  if (at == std::string::npos) Broken("a prompt without a stick listed", session, searched);
  if (!ends) Broken("a prompt for a reply that never ended", session, searched);

  // UsbDevice: "sd" and what follows it, four bytes at most, from the first partition
  // listed.
  const std::string expected = searched.substr(at + 2, 4);
  const std::string mount_prefix = "(cd && sudo -n mount /dev/";
  switch (answer) {
    case 'U': {
      const std::string tail = " usb -o umask=000 && readlink -f usb)";
      if (bodies.size() != 2 || bodies[0] != "lsblk" || bodies[1].rfind(mount_prefix, 0) != 0 ||
          bodies[1].size() < mount_prefix.size() + tail.size() ||
          bodies[1].compare(bodies[1].size() - tail.size(), tail.size(), tail) != 0) {
        Broken("not the mount command", session, sent);
      }
      const std::string device = bodies[1].substr(
          mount_prefix.size(), bodies[1].size() - mount_prefix.size() - tail.size());
      if (device != expected) Broken("not the first stick listed", session, device);
      for (const char ch : device) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
          Broken("a name that is no partition's went into the mount command", session, device);
        }
      }
      if (status != -1) Broken("U ended the program", session, std::to_string(status));
      if (mount_fails) {
        if (program.settings.RemoteDir != "/share" || program.UsbMounted ||
            !program.shell.usb_mount_point.empty()) {
          Broken("a failed mount chose the stick", session, program.settings.RemoteDir);
        }
      } else if (program.settings.RemoteDir != "usb/PROGRAMS" || !program.UsbMounted ||
                 program.shell.usb_mount_point != "/home/pi/usb") {
        Broken("U did not choose the mounted stick", session, program.settings.RemoteDir);
      }
      break;
    }
    case '\x1b':
      // Nothing was mounted: no unmount; the echo back on, and the end.
      if (status != 0 || bodies != std::vector<std::string>{"lsblk"} || sent.size() < 10 ||
          sent.compare(sent.size() - 10, 10, "stty echo\r") != 0) {
        Broken("Esc did not end with the echo on", session, sent);
      }
      break;
    default:  // N, or an ignored key and then n
      if (status != -1 || bodies != std::vector<std::string>{"lsblk"} ||
          program.settings.RemoteDir != "/share" || program.UsbMounted) {
        Broken("N did not choose the share", session, sent);
      }
      break;
  }
  return 0;
}
