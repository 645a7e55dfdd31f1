// Fuzzes the lsblk probe: the input is what the server's shell answers to "lsblk", fed
// through a scripted line to the real ChooseSource. The first byte chooses the operator's
// answer should the source prompt come (U, N, Esc, or a key it ignores and then N) and
// whether the reply comes framed like the real shell's (paste-off line first, prompt
// last). The probe must end by itself; the prompt may come only for a reply that lists a
// partition of an "sd" disk, and the stick mounted is the one listed first; the source
// and the stick's flag are what the answer says; nothing else goes to the server.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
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
  const bool framed = (flags & 4) != 0;
  const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string reply = framed ? BashReply(content) : content;

  Places::Get().Clean();
  ScriptedServer::Get().Reset([&reply](const std::string& line) -> std::string {
    if (line == "lsblk") return reply;
    return BashReply("");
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
  const size_t at = reply.find(kUsbPattern);
  if (!prompted) {
    if (status != -1) Broken("the probe ended the program", session, std::to_string(status));
    if (program.settings.RemoteDir != "/share" || program.UsbMounted) {
      Broken("the source changed without a prompt", session, program.settings.RemoteDir);
    }
    if (sent != "lsblk\r") Broken("more than lsblk was sent", session, sent);
    return 0;
  }
  if (at == std::string::npos) Broken("a prompt without a stick listed", session, reply);

  // UsbDevice: "sd" and what follows it, four bytes at most, from the first partition
  // listed. The probe may stop reading at a prompt in the reply, so fewer may have come.
  const std::string expected = reply.substr(at + 2, 4);
  const std::string mount_prefix = "lsblk\rsudo mount /dev/";
  switch (answer) {
    case 'U': {
      const std::string tail = " usb -o umask=000\r";
      if (sent.rfind(mount_prefix, 0) != 0 || sent.size() < mount_prefix.size() + tail.size() ||
          sent.compare(sent.size() - tail.size(), tail.size(), tail) != 0) {
        Broken("not the mount command", session, sent);
      }
      const std::string device =
          sent.substr(mount_prefix.size(), sent.size() - mount_prefix.size() - tail.size());
      if (device.size() < 2 || expected.compare(0, device.size(), device) != 0) {
        Broken("not the first stick listed", session, device);
      }
      for (const char ch : device) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
          Broken("a name that is no partition's went into the mount command", session, device);
        }
      }
      if (status != -1 || program.settings.RemoteDir != "usb/PROGRAMS" || !program.UsbMounted) {
        Broken("U did not choose the stick", session, program.settings.RemoteDir);
      }
      break;
    }
    case '\x1b':
      if (status != 0 || sent != "lsblk\rsudo umount /media/usb\rstty echo\r") {
        Broken("Esc did not unmount and end", session, sent);
      }
      break;
    default:  // N, or an ignored key and then n
      if (status != -1 || sent != "lsblk\r" || program.settings.RemoteDir != "/share" ||
          program.UsbMounted) {
        Broken("N did not choose the share", session, sent);
      }
      break;
  }
  return 0;
}
