#include "source/source.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/conversation.h"
#include "link/guard.h"
#include "link/shell_session.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace vni {

namespace {

// The last two bytes of the UTF-8 box-drawing line (E2 94 80) that lsblk draws in front of
// every partition, and the first two letters of a partition of an "sd" disk. A disk's own
// line has no tree in front of it and does not match.
constexpr std::string_view UsbPattern = "\x94\x80sd";
// UsbDevice: "sd" and the two characters after it.
constexpr size_t kDeviceLength = 4;

// Step 4 with the reply framed: shows each byte of lsblk's output at the cursor as a
// glyph (escape sequences left out) and finds the first occurrence of UsbPattern as the
// bytes stream past. Returns UsbDevice, empty when no partition of an "sd" disk was listed
// or the server did not answer.
std::string ReadDevices(Program& program) {
  Console& console = program.console;
  MarkerWatch usb(UsbPattern);
  EscapeFilter filter;
  bool matched = false;
  std::string UsbDevice;
  CommandOptions options;
  options.on_output = [&](std::string_view out) {
    for (const char ch : out) {
      const auto byte = static_cast<uint8_t>(ch);
      if (!filter.Keep(byte)) continue;
      // One byte at a time, as the bytes stream past: the output runs on as one stream
      // that wraps at the end of each row, however the line cut it into pieces.
      console.WriteText(std::string_view(&ch, 1));
      if (!matched) {
        if (usb.Feed(byte)) {
          matched = true;
          UsbDevice = std::string(UsbPattern.substr(2));
        }
      } else if (UsbDevice.size() < kDeviceLength) {
        UsbDevice.push_back(ch);
      }
    }
  };
  if (!RunCommand(program, "lsblk", options)) return {};
  return UsbDevice;
}

// A partition's name is made of letters and digits; anything else is a damaged reply, not
// a stick to mount, and never goes into a command line.
bool IsDeviceName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
  });
}

// Mounts the stick at "usb" in the shell's home directory and confirms it. On success the
// stick's directory becomes RemoteDir; otherwise the share stays in use and the menu says
// why.
void MountStick(Program& program, const std::string& UsbDevice) {
  const std::string body =
      "(cd && sudo -n mount /dev/" + UsbDevice + " usb -o umask=000 && readlink -f usb)";
  CommandOptions options;
  options.quiet_seconds = 20.0;  // a big stick can take a while
  const std::optional<CommandReply> reply = RunCommand(program, body, options);
  if (reply && reply->status == 0) {
    program.settings.RemoteDir = "usb/PROGRAMS";
    program.shell.usb_mount_point = ReadableText(reply->output, 4096);
    if (program.shell.usb_mount_point.empty()) program.shell.usb_mount_point = "usb";
    program.UsbMounted = true;
    program.last.notice.clear();  // an earlier "can be removed" no longer holds
    return;
  }
  program.settings.RemoteDir = "/share";
  program.last.notice = "USB stick not mounted (" +
                        (reply ? ReadableText(reply->output, 60) : std::string("no answer")) +
                        "); using the network share /share";
}

}  // namespace

void ChooseSource(Program& program) {
  Console& console = program.console;
  SerialLine& line = program.line;

  console.MoveTo(10, 2);
  const std::string UsbDevice = ReadDevices(program);
  if (UsbDevice.empty() || !IsDeviceName(UsbDevice)) return;  // no stick: nothing changes

  console.ReadKey();  // one keystroke typed ahead is thrown away
  console.ClearScreen();
  console.MoveTo(2, 1);
  console.WriteLine("USB drive found: Press U for USB, N for Net, Esc to quit ");
  // What the last transfer did (and whether the stick may be pulled) stays in view.
  DrawLastResult(program);
  console.MoveTo(3, 1);
  bool SourceChosen = false;
  while (!SourceChosen) {
    console.WaitForKey();
    const std::string key = UpperCase(console.ReadKey());
    program.UsbMounted = false;
    if (key == "U") {
      if (program.shell.usb_mount_point.empty()) {
        MountStick(program, UsbDevice);
      } else {
        // Still mounted from a transfer that did not reach its end.
        program.settings.RemoteDir = "usb/PROGRAMS";
      }
      program.UsbMounted = !program.shell.usb_mount_point.empty();
      SourceChosen = true;
    } else if (key == "N") {
      // A stick that vni mounted and that no transfer unmounted is released now, so it
      // can be pulled.
      if (!program.shell.usb_mount_point.empty()) UnmountUsb(program);
      program.settings.RemoteDir = "/share";
      SourceChosen = true;
    } else if (key == "\x1b") {
      UnmountUsb(program);
      LeaveGuard(program);
      SendCommand(line, "stty echo");
      CloseAllLocalFiles();
      line.CloseLine();
      // The prompt stays on the screen.
      throw ProgramEnd{0};
    }
  }
}

namespace {

// A row of the screen that the menu and the source prompt leave free, fitted to the row.
void InfoRow(Console& console, int row, std::string text) {
  if (text.empty()) return;
  if (text.size() > static_cast<size_t>(kColumns - 1)) text.resize(kColumns - 1);
  console.MoveTo(row, 1);
  console.WriteText(text);
}

}  // namespace

void DrawLastResult(Program& program) {
  Console& console = program.console;
  const std::string& dir = program.settings.RemoteDir;
  InfoRow(console, 11, program.last.text.empty() ? "" : "Last: " + program.last.text);
  InfoRow(console, 12, program.last.notice);
  InfoRow(console, 13, "Programs on the server: " + dir +
                           (dir == "/share" ? " (network share)" : " (USB stick)"));
}

void UnmountUsb(Program& program) {
  program.UsbMounted = false;
  ShellState& shell = program.shell;
  if (shell.usb_mount_point.empty()) return;  // vni mounted nothing
  // The same mount point as the mount named: "usb" in the home directory. Where that is a
  // link, the place it leads to is tried as well.
  std::optional<CommandReply> reply = RunCommand(program, "(cd && sudo -n umount usb)");
  if (reply && reply->status != 0 && shell.usb_mount_point.front() == '/' &&
      shell.usb_mount_point.find('\'') == std::string::npos) {
    reply = RunCommand(program, "sudo -n umount '" + shell.usb_mount_point + "'");
  }
  if (reply && reply->status == 0) {
    shell.usb_mount_point.clear();
    program.last.notice = "USB stick unmounted: it can be removed";
  } else {
    program.last.notice = "USB stick NOT unmounted (" +
                          (reply ? ReadableText(reply->output, 50) : std::string("no answer")) +
                          "): do not remove it yet";
  }
}

}  // namespace vni
