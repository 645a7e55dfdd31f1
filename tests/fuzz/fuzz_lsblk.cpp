// Fuzzes the lsblk probe: the real ChooseSource sends its framed probe (vp) through a
// scripted line, and the input is what the server's terminal shows between the tokens.
// The first byte chooses the operator's answer should the source prompt come (U, N, Esc,
// or a key it ignores and then N), whether the end token comes at all, and whether the
// mount succeeds. The probe must end by itself; the prompt comes exactly for an output
// that lists a stick (a partition of an "sd" disk behind the box-drawn or the ASCII tree,
// or an "sd" disk of a size other than 0B with nothing under it, on a disk that is
// removable or has nothing mounted), and the stick mounted is the one listed first; the
// source, the stick's flag and the mount point are what the answer and the server's reply
// say; nothing else goes to the server.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/cp437.h"
#include "fuzz_support.h"
#include "link/shell_session.h"
#include "source/source.h"

using namespace vni;
using namespace vni::fuzz;

namespace {

// The probe as ChooseSource asks it at first, and the line its reply begins with (the
// status and a sum of the output, which vni holds none of yet): the fuzzed bytes follow.
const std::string kProbeBody = StickProbeStep("");
const std::string kMarkLine =
    "\x1e"
    "B0 1234.56\r\n";

constexpr std::string_view kSourcePrompt =
    "USB drive found: Press U for USB, N for Net, Esc to quit";

[[noreturn]] void Broken(const char* rule, FuzzSession& session, std::string_view detail) {
  std::string what = std::string(rule) + ": \"" + std::string(detail) + "\"";
  Fail(what.c_str(), session.screen().Text(), ScriptedServer::Get().Sent());
}

// What the program reads of the output: up to the end token of frame 1 (lsblk is the
// first command of the session) that checks out, RS E 1 : STATUS : CHECK and the line end;
// a line that only looks like it is output. Escape sequences are taken out.
std::string Searched(const std::string& wire) {
  size_t cut = wire.size();
  for (size_t at = wire.find("\x1e"
                             "E1:");
       at != std::string::npos; at = wire.find("\x1e"
                                               "E1:",
                                               at + 1)) {
    size_t pos = at + 4;
    auto number = [&](long& value) {
      const size_t begin = pos;
      value = 0;
      while (pos < wire.size() && pos - begin < 6 &&
             std::isdigit(static_cast<unsigned char>(wire[pos]))) {
        value = value * 10 + (wire[pos++] - '0');
      }
      return pos > begin && (pos - begin == 1 || wire[begin] != '0');
    };
    long status = 0, check = 0;
    if (!number(status) || pos >= wire.size() || wire[pos++] != ':' || !number(check)) continue;
    if (pos < wire.size() && wire[pos] == '\r') ++pos;
    if (pos >= wire.size() || wire[pos] != '\n') continue;
    if (status <= 255 && check == EndCheck(1, static_cast<int>(status))) {
      cut = at;
      break;
    }
  }
  EscapeFilter filter;
  std::string text;
  for (const char c : wire.substr(0, cut)) {
    if (filter.Keep(static_cast<uint8_t>(c))) text.push_back(c);
  }
  return text;
}

// The stick that the output lists, by the rules written out over whole lines: the text in
// code page 437 glyphs, cut into lines at CR and LF; of each line its first 128 bytes, the
// tree in front (blanks, | ` - and the glyphs of │ ├ └ ─), the name up to a blank ("?"
// when it runs on past those bytes) and the blank-separated fields from the name on. A
// line without a tree begins a disk; a line behind a tree whose name begins with / or [
// is one more mount point of the disk; any other line behind a tree is something under
// it. A disk whose RM field (the third) is "0" and that has a mount point (a seventh
// field on any of its lines, or a line of its own) gives nothing. Else its stick is the
// first name under it that begins with "sd", or, with nothing under it, the disk itself
// when its name begins with "sd" and its SIZE (the fourth field) is not "0B". The first
// disk that gives one wins; lines before the first disk count as a disk that gives no
// name of its own. Empty when none; a name that is no device's (not letters and digits,
// or longer than 16) prompts for nothing.
std::string ListedStick(const std::string& searched) {
  struct Disk {
    std::string name;
    bool fixed = false, empty = false, mounted = false, children = false;
    std::string partition;
  };
  std::vector<Disk> disks(1);
  const std::string text = Utf8ToCp437Text(searched);
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    const std::string kept = line.substr(0, 128);
    const size_t tree = kept.find_first_not_of(" |`-\xB3\xC3\xC0\xC4");
    if (tree == std::string::npos) continue;
    std::vector<std::string> fields;
    for (size_t at = tree; at < kept.size();) {
      const size_t start = kept.find_first_not_of(' ', at);
      if (start == std::string::npos) break;
      const size_t stop = std::min(kept.find(' ', start), kept.size());
      fields.push_back(kept.substr(start, stop - start));
      at = stop;
    }
    std::string name = fields[0];
    if (line.size() > 128 && tree + name.size() == 128) name = "?";
    Disk& disk = disks.back();
    if (tree > 0 && (name[0] == '/' || name[0] == '[')) {
      disk.mounted = true;
    } else if (tree == 0) {
      Disk next;
      next.name = name;
      next.fixed = fields.size() > 2 && fields[2] == "0";
      next.empty = fields.size() > 3 && fields[3] == "0B";
      next.mounted = fields.size() > 6;
      disks.push_back(next);
    } else {
      disk.children = true;
      disk.mounted = disk.mounted || fields.size() > 6;
      if (disk.partition.empty() && name.rfind("sd", 0) == 0) disk.partition = name;
    }
  }
  for (const Disk& disk : disks) {
    if (disk.fixed && disk.mounted) continue;
    if (!disk.partition.empty()) return disk.partition;
    if (!disk.children && !disk.empty && disk.name.rfind("sd", 0) == 0) return disk.name;
  }
  return "";
}

bool IsDevice(const std::string& name) {
  if (name.empty() || name.size() > 16) return false;
  for (const char ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) return false;
  }
  return true;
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
    if (framed->body == kProbeBody) return FramedOrCut(framed->frame, kMarkLine + wire, 0, ends);
    if (framed->body.rfind("(cd && sudo -n mount /dev/", 0) == 0) {
      return mount_fails ? FramedWire(framed->frame, "mount: /home/pi/usb: not mounted.\r\n", 32)
                         : FramedWire(framed->frame, "/home/pi/usb\r\n", 0);
    }
    return FramedWire(framed->frame, "", 0);
  });

  FuzzSession session;
  bool prompted = false;
  const int status = session.Run(
      [](Program& program) {
        program.line.OpenLine(program.settings.PortSpec);
        ChooseSource(program);
      },
      [&](FuzzSession& s) {
        if (!s.WaitForRow(2, kSourcePrompt, 5s)) return;
        prompted = true;
        s.screen().PushKey(std::string(1, answer));
        if (answer == 'x') s.screen().PushKey("n");
      });

  const Program& program = session.program();
  const std::string sent = ScriptedServer::Get().Sent();
  const std::vector<std::string> bodies = test::SentBodies(sent);
  std::string searched = Searched(kMarkLine + wire);
  searched.erase(0, std::min(searched.size(), kMarkLine.size()));
  const std::string expected = ListedStick(searched);
  const bool listed = IsDevice(expected);
  // Only lsblk, and the checks after interrupts when it was not answered in time.
  auto only_lsblk = [&] {
    if (bodies.empty() || bodies.front() != kProbeBody) return false;
    for (size_t i = 1; i < bodies.size(); ++i) {
      if (bodies[i] != ":") return false;
    }
    return true;
  };
  if (!prompted) {
    if (listed && ends) Broken("a stick listed without a prompt", session, searched);
    if (status != -1) Broken("the probe ended the program", session, std::to_string(status));
    if (program.settings.RemoteDir != "/share" || program.UsbMounted) {
      Broken("the source changed without a prompt", session, program.settings.RemoteDir);
    }
    if (!only_lsblk()) Broken("more than lsblk was sent", session, sent);
    return 0;
  }
  if (!listed) Broken("a prompt without a stick listed", session, searched);
  if (!ends) Broken("a prompt for a reply that never ended", session, searched);

  const std::string mount_prefix = "(cd && sudo -n mount /dev/";
  switch (answer) {
    case 'U': {
      const std::string tail = " usb -o umask=000 && readlink -f usb)";
      if (bodies.size() != 2 || bodies[0] != kProbeBody || bodies[1].rfind(mount_prefix, 0) != 0 ||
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
      if (status != 0 || bodies != std::vector<std::string>{kProbeBody} || sent.size() < 10 ||
          sent.compare(sent.size() - 10, 10, "stty echo\r") != 0) {
        Broken("Esc did not end with the echo on", session, sent);
      }
      break;
    default:  // N, or an ignored key and then n
      if (status != -1 || bodies != std::vector<std::string>{kProbeBody} ||
          program.settings.RemoteDir != "/share" || program.UsbMounted) {
        Broken("N did not choose the share", session, sent);
      }
      break;
  }
  return 0;
}
