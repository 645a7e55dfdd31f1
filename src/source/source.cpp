#include "source/source.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "link/conversation.h"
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

// When the reading of the lsblk reply stops. The fixed 0.5 s wait before reading is often
// shorter than the reply itself at 9600 bit/s, so the reply is read until it is complete:
//  - its prompt has arrived (a prompt that follows the reply's paste-off line, and not one
//    that was queued before "lsblk" was sent) and the line then stays quiet for
//    kPromptSettle: a prompt of an earlier command that was still running is followed at
//    once, byte after byte, by the lsblk reply;
//  - or, once reply bytes have arrived, the line has been quiet for kReplyQuiet, for a
//    server whose prompt does not look as expected;
//  - or nothing at all has arrived kNoReply after "lsblk" was sent.
constexpr int64_t kMillis = 1'000'000;
constexpr int64_t kPromptSettle = 50 * kMillis;
constexpr int64_t kReplyQuiet = 300 * kMillis;
constexpr int64_t kNoReply = 3000 * kMillis;

// Follows the reply for the prompt that ends it: the paste-off line, then the server's
// prompt marker, then the shell prompt.
class ReplyEnd {
 public:
  explicit ReplyEnd(std::string_view shell_prompt)
      : paste_off_(PasteOffMarker), server_(ServerPromptMarker), prompt_(shell_prompt) {}

  // Feeds a byte of the reply; true when it completes the prompt.
  bool Feed(uint8_t byte) {
    switch (stage_) {
      case 0:
        if (paste_off_.Feed(byte)) stage_ = 1;
        return false;
      case 1:
        if (server_.Feed(byte)) stage_ = 2;
        return false;
      default:
        if (!prompt_.Feed(byte)) return false;
        Restart();
        return true;
    }
  }
  // Something came after a prompt: look for a paste-off line again.
  void Restart() {
    stage_ = 0;
    paste_off_.ResetSeen();
    server_.ResetSeen();
    prompt_.ResetSeen();
  }

 private:
  MarkerWatch paste_off_, server_, prompt_;
  int stage_ = 0;
};

// Step 4: reads the lsblk reply one byte at a time, shows each byte at the cursor as a
// glyph and finds the first occurrence of UsbPattern as the bytes stream past. Returns
// UsbDevice, empty when no partition of an "sd" disk was listed.
std::string ReadReply(Program& program, int stale_bytes, int64_t sent_at) {
  Console& console = program.console;
  SerialLine& line = program.line;
  MarkerWatch usb(UsbPattern);
  ReplyEnd reply_end(program.settings.ShellPrompt);
  long UsbMatchPosition = 0;  // 1-based, of the pattern's first byte; 0 while none found
  long position = 0;          // of the last byte read
  std::string UsbDevice;
  bool reply_begun = false;
  bool prompt_arrived = false;
  int64_t last_arrival = sent_at;

  for (;;) {
    const std::optional<int> waiting = line.WaitingCount();
    if (waiting.value_or(0) > 0) {
      const std::optional<uint8_t> byte = line.ReadByte();
      if (byte) {
        const char ch = static_cast<char>(*byte);
        console.WriteText(std::string_view(&ch, 1));
        ++position;
        if (UsbMatchPosition == 0) {
          if (usb.Feed(*byte)) {
            UsbMatchPosition = position - static_cast<long>(UsbPattern.size()) + 1;
            UsbDevice = std::string(UsbPattern.substr(2));
          }
        } else if (UsbDevice.size() < kDeviceLength) {
          UsbDevice.push_back(ch);
        }
        if (stale_bytes > 0) {
          // Queued before "lsblk" was sent: shown, but a prompt in it ends nothing.
          --stale_bytes;
        } else {
          reply_begun = true;
          last_arrival = MonotonicNanos();
          if (prompt_arrived) {
            prompt_arrived = false;
            reply_end.Restart();
          }
          if (reply_end.Feed(*byte)) prompt_arrived = true;
        }
      }
      continue;
    }
    const int64_t now = MonotonicNanos();
    if (prompt_arrived && now - last_arrival >= kPromptSettle) break;
    if (reply_begun && now - last_arrival >= kReplyQuiet) break;
    if (!reply_begun && now - sent_at >= kNoReply) break;
    console.Idle();
  }
  return UsbMatchPosition == 0 ? std::string() : UsbDevice;
}

}  // namespace

void ChooseSource(Program& program) {
  Console& console = program.console;
  SerialLine& line = program.line;

  // What is queued now cannot be the reply; it is still shown, as it always was.
  const int stale_bytes = line.WaitingCount().value_or(0);
  const int64_t sent_at = MonotonicNanos();
  SendCommand(line, "lsblk");
  console.Pause(0.5);
  console.MoveTo(10, 2);
  const std::string UsbDevice = ReadReply(program, stale_bytes, sent_at);
  if (UsbDevice.empty()) return;  // no stick: nothing changes
  // The name goes into a command line for the server's shell. A partition's name is made
  // of letters and digits; anything else is a damaged reply, not a stick to mount.
  for (const char ch : UsbDevice) {
    const bool plain =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!plain) return;
  }

  console.ReadKey();  // one keystroke typed ahead is thrown away
  console.ClearScreen();
  console.MoveTo(2, 1);
  console.WriteLine("USB drive found: Press U for USB, N for Net, Esc to quit ");
  bool SourceChosen = false;
  while (!SourceChosen) {
    console.WaitForKey();
    const std::string key = UpperCase(console.ReadKey());
    program.UsbMounted = false;
    if (key == "U") {
      program.settings.RemoteDir = "usb/PROGRAMS";
      // The mount point "usb" is relative to the shell's current directory; the reply is
      // not read.
      SendCommand(line, "sudo mount /dev/" + UsbDevice + " usb -o umask=000");
      SourceChosen = true;
      program.UsbMounted = true;
    } else if (key == "N") {
      program.settings.RemoteDir = "/share";
      SourceChosen = true;
    } else if (key == "\x1b") {
      UnmountUsb(program);
      SendCommand(line, "stty echo");
      CloseAllLocalFiles();
      line.CloseLine();
      // The prompt stays on the screen.
      throw ProgramEnd{0};
    }
  }
}

void UnmountUsb(Program& program) {
  // Sent exactly like this: the absolute path, not the relative mount point.
  SendCommand(program.line, "sudo umount /media/usb");
  program.console.Pause(0.5);
  program.UsbMounted = false;
}

}  // namespace vni
