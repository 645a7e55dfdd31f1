#include "source/source.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "console/cp437.h"
#include "link/conversation.h"
#include "link/guard.h"
#include "link/protocol.h"
#include "link/shell_session.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace vni {

namespace {

// The longest device name taken from lsblk's tree: "sdab12" and the like fit with room.
constexpr size_t kLongestDeviceName = 16;

// Finds the stick in lsblk's tree as its lines stream past, in code page 437 bytes (the
// glyphs the screen shows): the first partition of an "sd" disk, drawn under it with the
// box-drawing tree ("├─sda1", "└─sda1", one byte a glyph) or with the ASCII one that lsblk
// draws without a UTF-8 locale ("|-sda1", "`-sda1"); or an "sd" disk with nothing under it,
// a stick whose file system fills the device (no partition table), which is mounted
// itself. What comes first in the listing is taken. Passed over are a disk of size 0B (the
// empty slots of a card reader are listed so, and one may stand before the stick) and a
// disk that is not removable (RM 0) with something of it mounted: the server's own disk,
// such as the USB drive a Raspberry Pi boots from, whose partitions are "sd" too.
class StickFinder {
 public:
  void Feed(char ch) {
    if (ch == '\r' || ch == '\n') {
      EndLine();
    } else if (line_.size() < kKept) {
      line_.push_back(ch);
    } else {
      cut_ = true;
    }
  }
  // The device found, once the whole output was fed; empty when none.
  std::string Finish() {
    EndLine();
    EndDisk();
    return found_;
  }

 private:
  // The tree in front of a name, the name and the columns up to the first mount point fit
  // in this many bytes of a line.
  static constexpr size_t kKept = 128;

  static bool IsTree(uint8_t byte) {
    // Blank, "|", "`", "-", and the glyphs │ ├ └ ─.
    return byte == ' ' || byte == '|' || byte == '`' || byte == '-' || byte == 0xB3 ||
           byte == 0xC3 || byte == 0xC0 || byte == 0xC4;
  }

  // The n-th blank-separated field of `text`, from 0 (NAME, MAJ:MIN, RM, SIZE, RO, TYPE,
  // MOUNTPOINTS).
  static std::string_view Field(std::string_view text, int n) {
    for (;;) {
      const size_t start = text.find_first_not_of(' ');
      if (start == std::string_view::npos) return {};
      text.remove_prefix(start);
      const size_t end = std::min(text.find(' '), text.size());
      if (n-- == 0) return text.substr(0, end);
      text.remove_prefix(end);
    }
  }

  void EndLine() {
    const std::string whole = std::exchange(line_, std::string());
    const bool cut = std::exchange(cut_, false);
    const std::string_view line = whole;
    size_t tree = 0;
    while (tree < line.size() && IsTree(static_cast<uint8_t>(line[tree]))) ++tree;
    const std::string_view rest = line.substr(tree);
    std::string_view name = rest.substr(0, rest.find(' '));
    // A name that runs on past the bytes kept is no device's.
    if (cut && tree + name.size() == line.size()) name = "?";
    if (name.empty()) return;
    if (tree > 0 && (name.front() == '/' || name.front() == '[')) {
      // A further mount point of the device above (lsblk gives each a line of its own).
      disk_.mounted = true;
      return;
    }
    const bool mounted = !Field(rest, 6).empty();
    if (tree == 0) {
      EndDisk();
      disk_ = Disk{};
      disk_.name = name;
      disk_.fixed = Field(rest, 2) == "0";
      disk_.empty = Field(rest, 3) == "0B";
      disk_.mounted = mounted;
      return;
    }
    disk_.children = true;
    disk_.mounted = disk_.mounted || mounted;
    if (disk_.partition.empty() && name.substr(0, 2) == "sd") disk_.partition = name;
  }

  // The disk read so far and its lines are complete: its stick, if it is one.
  void EndDisk() {
    const Disk disk = std::exchange(disk_, Disk{});
    if (!found_.empty() || (disk.fixed && disk.mounted)) return;
    if (!disk.partition.empty()) {
      found_ = disk.partition;
    } else if (!disk.children && !disk.empty && disk.name.substr(0, 2) == "sd") {
      found_ = disk.name;
    }
  }

  struct Disk {
    std::string name;       // empty for lines before the first disk
    bool fixed = false;     // RM 0: not removable
    bool empty = false;     // SIZE 0B
    bool mounted = false;   // the disk or something under it has a mount point
    bool children = false;  // something is listed under it
    std::string partition;  // the first "sd" name under it
  };

  std::string line_;   // the start of the line being read
  bool cut_ = false;   // the line is longer than that
  Disk disk_;          // the disk being read
  std::string found_;  // the device to mount
};

// The probe of the stick on its own: the mark's line (the status and the sum of lsblk's
// output), then the output, handed to `output` as it comes; none where the sum is the one
// of the output vni holds, which is handed on then. False when the server did not answer
// whole, or said only a sum that is not the one held (changed on its way): vni holds
// nothing then, so that the next probe brings the output, and `again` says so.
bool AskStickProbe(Program& program, const std::function<void(std::string_view)>& output,
                   bool& again) {
  ShellState& shell = program.shell;
  again = false;
  std::string head, text;
  bool in_text = false, text_whole = true, bad_head = false;
  CommandOptions options;
  options.on_output = [&](std::string_view out) {
    for (size_t at = 0; at < out.size(); ++at) {
      if (!in_text) {
        head.push_back(out[at]);
        if (out[at] != '\n' && head.size() <= 200) continue;
        in_text = true;
        const std::optional<StickProbe> mark = FindStickProbe(head);
        bad_head = !mark || mark->mark != 0 || !mark->output;
        continue;
      }
      if (bad_head) return;
      if (text.size() < kReplyKeep) {
        text.push_back(out[at]);
      } else {
        text_whole = false;
      }
      output(out.substr(at, 1));
    }
  };
  if (!RunCommand(program, StickProbeStep(shell.stick_sum), options) || !in_text || bad_head) {
    return false;
  }
  const std::string sum = FindStickProbe(head)->sum;
  if (text.empty()) {
    if (shell.stick_sum.empty() || sum != shell.stick_sum) {
      shell.stick_sum.clear();
      shell.stick_text.clear();
      again = true;
      return false;
    }
    output(shell.stick_text);
  } else if (text_whole) {
    shell.stick_text = std::move(text);
    shell.stick_sum = sum;
  }
  return true;
}

// Step 4 with the reply framed: shows lsblk's output at the cursor, each character as its
// code page 437 glyph (escape sequences left out), and finds the stick in it as the bytes
// stream past. Returns UsbDevice, empty when no stick was listed or the server did not
// answer.
std::string ReadDevices(Program& program) {
  Console& console = program.console;
  EscapeFilter filter;
  Utf8ToCp437 decoder;
  StickFinder finder;
  std::string shown;
  auto show = [&] {
    // One byte at a time: the output runs on as one stream that wraps at the end of each
    // row, however the line cut it into pieces.
    for (const char ch : shown) {
      console.WriteText(std::string_view(&ch, 1));
      finder.Feed(ch);
    }
    shown.clear();
  };
  const auto output = [&](std::string_view out) {
    for (const char ch : out) {
      const auto byte = static_cast<uint8_t>(ch);
      if (filter.Keep(byte)) decoder.Feed(byte, shown);
    }
    show();
  };
  ShellState& shell = program.shell;
  if (std::optional<std::string> probe = std::exchange(shell.stick_probe, std::nullopt)) {
    output(*probe);
  } else if (bool again = false; !AskStickProbe(program, output, again) &&
                                 !(again && AskStickProbe(program, output, again))) {
    return {};
  }
  decoder.Finish(shown);
  show();
  std::string UsbDevice = finder.Finish();
  if (UsbDevice.size() > kLongestDeviceName) UsbDevice.clear();
  return UsbDevice;
}

// A partition's name is made of letters and digits; anything else is a damaged reply, not
// a stick to mount, and never goes into a command line.
bool IsDeviceName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
  });
}

// What the server said, for a notice on the menu: its lines joined, runs of blanks made one
// and, past `longest` characters, cut at a blank with "..." behind. The menu's notice wraps
// over as many rows as it takes, so mount's whole complaint (its reason and the hint
// after it) stays readable.
std::string ServerWords(std::string_view output, size_t longest) {
  std::string words;
  for (const char ch : ReadableText(output, 4096)) {
    if (ch != ' ' || words.empty() || words.back() != ' ') words.push_back(ch);
  }
  if (words.size() <= longest) return words;
  size_t cut = words.rfind(' ', longest - 3);
  if (cut == std::string::npos || cut < longest / 2) cut = longest - 3;
  words.resize(cut);
  return words + "...";
}

// Mounts the stick at "usb" in the shell's home directory and confirms it. On success the
// stick's directory becomes RemoteDir; otherwise the share stays in use and the menu says
// why.
void MountStick(Program& program, const std::string& UsbDevice) {
  const std::string body = MountStep(UsbDevice);
  CommandOptions options;
  options.quiet = std::chrono::seconds(20);  // a big stick can take a while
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
                        (reply ? ServerWords(reply->output, 240) : std::string("no answer")) +
                        "); using the network share /share";
}

}  // namespace

bool ChooseSource(Program& program) {
  Console& console = program.console;

  console.MoveTo(10, 2);
  const std::string UsbDevice = ReadDevices(program);
  if (UsbDevice.empty() || !IsDeviceName(UsbDevice)) return false;  // no stick: nothing changes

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
      LeaveServer(program);
      // The prompt stays on the screen.
      throw ProgramEnd{0};
    }
  }
  return true;
}

int InfoRows(Console& console, int row, std::string_view text) {
  if (text.empty()) return row;
  const std::string shown = Utf8ToCp437Text(text);
  constexpr size_t kWidth = kColumns - 1;
  std::string_view rest = shown;
  while (!rest.empty() && row <= kRows) {
    size_t take = rest.size();
    if (take > kWidth) {
      const size_t blank = rest.substr(0, kWidth + 1).rfind(' ');
      // A word that would leave most of the row empty is cut instead.
      take = blank != std::string_view::npos && blank >= kWidth / 2 ? blank : kWidth;
    }
    console.MoveTo(row++, 1);
    console.WriteText(rest.substr(0, take));
    rest.remove_prefix(take);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  }
  return row;
}

std::string WithStickProbe(const Program& program, std::string_view body) {
  return program.UsbMounted ? std::string(body) : WithStickProbe(body, program.shell.stick_sum);
}

void KeepStickProbe(Program& program, std::string& reply, bool whole) {
  ShellState& shell = program.shell;
  shell.stick_probe.reset();
  const std::optional<StickProbe> probe = FindStickProbe(reply);
  if (!probe) return;
  if (whole && probe->output) {
    std::string output = reply.substr(*probe->output);
    if (output.empty()) {
      // Only the sum came: the server's output is the one vni holds, when the sum is its
      // sum (a sum changed on the way is none, and the probe is asked again).
      if (!shell.stick_sum.empty() && probe->sum == shell.stick_sum) {
        shell.stick_probe = shell.stick_text;
      }
    } else {
      shell.stick_text = output;
      shell.stick_sum = probe->sum;
      shell.stick_probe = std::move(output);
    }
  }
  reply.resize(probe->mark);
}

void DrawLastResult(Program& program) {
  Console& console = program.console;
  const std::string& dir = program.settings.RemoteDir;
  int row = InfoRows(console, 11, program.last.text.empty() ? "" : "Last: " + program.last.text);
  row = InfoRows(console, std::max(row, 12), program.last.notice);
  InfoRows(
      console, std::max(row, 13),
      "Programs on the server: " + dir + (dir == "/share" ? " (network share)" : " (USB stick)"));
}

void UnmountUsb(Program& program) {
  program.UsbMounted = false;
  ShellState& shell = program.shell;
  if (shell.usb_mount_point.empty()) return;  // vni mounted nothing
  // The same mount point as the mount named: "usb" in the home directory. Where that is a
  // link, the place it leads to is tried as well.
  std::optional<CommandReply> reply = RunCommand(program, UnmountStep());
  if (reply && reply->status != 0 && shell.usb_mount_point.front() == '/' &&
      shell.usb_mount_point.find('\'') == std::string::npos) {
    reply = RunCommand(program, UnmountAtStep(shell.usb_mount_point));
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

void LeaveServer(Program& program, bool at_reader) {
  struct CloseAtEnd {
    SerialLine& line;
    ~CloseAtEnd() {
      CloseAllLocalFiles();
      line.CloseLine();
    }
  } close_at_end{program.line};
  SerialLine& line = program.line;
  if (at_reader) UnmountUsb(program);
  // A reader that vni confirmed reads no line after its "exit": the next one waits for the
  // shell, however late its prompt comes (a loaded server). One that was not confirmed
  // may still be there: the last line goes only to a prompt that came.
  const bool at_prompt = at_reader ? LeaveGuard(program) : EndAnyReader(program);
  if (at_prompt || at_reader) SendCommand(line, "stty echo");
}

}  // namespace vni
