// The server's directory listing: "cd" and "ls -1" typed into the shell, the reply read
// line by line into finames.txt and shown as a grid of names; and the lookup of a typed
// name in that file without regard to letter case.
#include "transfer/listing.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/console.h"
#include "link/conversation.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace vni {

namespace {

// The echo of the listing command itself, should the server's echo be on.
constexpr std::string_view kListCommand = "ls -1";

// A prompt ends the listing when the line stays quiet this long after it. The prompts of
// earlier commands ("cd", or a slow "sudo mount" before it) are followed at once by the
// paste-off line of the next command, which the shell had already been sent.
constexpr int64_t kPromptSettleNanos = 100'000'000;

// The capture also ends when the line has been quiet this long, for a server whose prompt
// does not come or does not look as expected.
constexpr int64_t kQuietGraceNanos = 1'000'000'000;

// Bytes taken from the line between two looks at the keyboard.
constexpr int kBytesPerPass = 256;

constexpr uint8_t kCR = 13, kLF = 10, kBlank = 32;

// Drops blanks (code 32) at both ends.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// ls writes to a terminal, so it quotes a name that holds a blank or another character
// special to the shell, in the shell's own syntax: 'my prog.nc', "it's.nc", or segments
// such as 'a'\''b' and $'\t'. The listing records the name itself, so that the lookup and
// the "cat" that follows (which quotes the name again) reach the file. A name that ls left
// alone holds none of these characters and passes unchanged; so does text that is not a
// well-formed quoted word, and a name that would hold a control character.
std::string DecodeLsName(std::string_view shown) {
  if (shown.find_first_of("'\"\\$") == std::string_view::npos) return std::string(shown);
  std::string name;
  size_t i = 0;
  const size_t n = shown.size();
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  while (i < n) {
    const char c = shown[i];
    if (c == '\'') {
      const size_t end = shown.find('\'', i + 1);
      if (end == std::string_view::npos) return std::string(shown);
      name.append(shown.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      const size_t end = shown.find('"', i + 1);
      if (end == std::string_view::npos) return std::string(shown);
      name.append(shown.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '\\' && i + 1 < n && shown[i + 1] == '\'') {
      name.push_back('\'');
      i += 2;
    } else if (c == '$' && i + 1 < n && shown[i + 1] == '\'') {
      i += 2;
      for (;;) {
        if (i >= n) return std::string(shown);
        const char d = shown[i];
        if (d == '\'') {
          ++i;
          break;
        }
        if (d != '\\' || i + 1 >= n) {
          name.push_back(d);
          ++i;
          continue;
        }
        const char e = shown[i + 1];
        i += 2;
        switch (e) {
          case 'a':
            name.push_back('\a');
            break;
          case 'b':
            name.push_back('\b');
            break;
          case 'e':
          case 'E':
            name.push_back('\x1b');
            break;
          case 'f':
            name.push_back('\f');
            break;
          case 'n':
            name.push_back('\n');
            break;
          case 'r':
            name.push_back('\r');
            break;
          case 't':
            name.push_back('\t');
            break;
          case 'v':
            name.push_back('\v');
            break;
          default:
            if (octal(e)) {
              int value = e - '0';
              for (int k = 0; k < 2 && i < n && octal(shown[i]); ++k)
                value = value * 8 + (shown[i++] - '0');
              name.push_back(static_cast<char>(value));
            } else {
              name.push_back(e);  // \\ \' \" and the rest stand for themselves
            }
        }
      }
    } else if (c == '\\' || c == '$' || c == ' ') {
      return std::string(shown);  // not a word ls would write
    } else {
      name.push_back(c);
      ++i;
    }
  }
  for (const char ch : name) {
    if (static_cast<unsigned char>(ch) < 32 || ch == '\x7f') return std::string(shown);
  }
  return name;
}

// The names on the screen: cells 13 columns apart at columns 2, 15, 28, 41 and 54, five to
// a row, on rows 1 to 22 (rows 23 and 24 belong to the receive's messages and prompt). A
// name is clipped at the right edge of its row, so nothing ever wraps onto the next row or
// scrolls the screen. When more names arrive than there are cells, the last cell says how
// many are not shown.
class ListingGrid {
 public:
  static constexpr int kLastRow = 22;
  static constexpr int kFirstColumn = 2;
  static constexpr int kColumnStep = 13;
  static constexpr int kPerRow = 5;
  static constexpr long kCells = kLastRow * kPerRow;

  explicit ListingGrid(Console& console) : console_(console) {}

  void Add(std::string_view name) {
    ++count_;
    if (count_ <= kCells) {
      Draw(count_, name, false);
    } else {
      // The last cell gives way to the count of names not shown, itself included.
      Draw(kCells, "+" + std::to_string(count_ - kCells + 1) + " more", true);
    }
  }

 private:
  // Writes `text` in cell `cell` (1-based), clipped at column 80; `erase_tail` blanks the
  // rest of the row, where an earlier, longer text may stand.
  void Draw(long cell, std::string_view text, bool erase_tail) {
    const int row = static_cast<int>((cell - 1) / kPerRow) + 1;
    const int column = static_cast<int>((cell - 1) % kPerRow) * kColumnStep + kFirstColumn;
    const size_t room = static_cast<size_t>(kColumns - column + 1);
    std::string shown(text.substr(0, room));
    if (erase_tail) shown.resize(room, ' ');
    console_.MoveTo(row, column);
    console_.WriteText(shown);
  }

  Console& console_;
  long count_ = 0;
};

// One listing line as it is collected, with the markers it holds. The searches are fed a
// byte at a time, so each byte costs the same whatever the line's length.
class ListingLine {
 public:
  explicit ListingLine(std::string_view shell_prompt)
      : paste_off_(PasteOffMarker),
        command_(kListCommand),
        server_(ServerPromptMarker),
        prompt_(shell_prompt) {}

  // Appends a stored byte. Returns true when it completes the shell's prompt on this line
  // (the server's marker, then the shell prompt).
  bool Append(uint8_t byte) {
    text_.push_back(static_cast<char>(byte));
    paste_off_.Feed(byte);
    command_.Feed(byte);
    if (server_.Feed(byte)) marker_seen_ = true;
    return prompt_.Feed(byte) && marker_seen_;
  }

  // Whether the ended line is a name: not the shell's paste-off line, not a prompt, not the
  // echo of "ls -1".
  bool IsName() const { return !paste_off_.Seen() && !prompt_.Seen() && !command_.Seen(); }
  const std::string& text() const { return text_; }

  void Clear() {
    text_.clear();
    paste_off_.ResetSeen();
    command_.ResetSeen();
    server_.ResetSeen();
    prompt_.ResetSeen();
    marker_seen_ = false;
  }

 private:
  std::string text_;
  MarkerWatch paste_off_, command_, server_, prompt_;
  bool marker_seen_ = false;
};

}  // namespace

void FetchListing(Program& program) {
  Console& console = program.console;
  SerialLine& line = program.line;
  ErrorSink& errors = program.errors;

  SendCommand(line, "cd " + program.settings.RemoteDir);
  console.Pause(0.2);
  console.ClearScreen();
  SendCommand(line, "ls -1");
  console.WriteLine("getting directory listing...");
  console.Pause(0.5);
  console.ClearScreen();

  TextWriter listing;
  if (int e = listing.Create(MapDosPath(ListingFile)); e != 0) {
    errors.Raise(e, Place::kListingCreate);
  }

  ListingGrid grid(console);
  ListingLine current(program.settings.ShellPrompt);
  bool after_cr = false;  // the byte just taken was a CR that ended a line
  int64_t last_arrival = MonotonicNanos();

  // A line has ended: write it when it is a name.
  auto end_line = [&] {
    if (current.IsName()) {
      const std::string name = DecodeLsName(TrimBlanks(current.text()));
      if (!name.empty()) {
        grid.Add(name);
        if (listing.IsOpen()) {
          if (int e = listing.WriteLine(name); e != 0) errors.Raise(e, Place::kListingWrite);
        }
      }
    }
    current.Clear();
  };

  bool prompt_pending = false;  // a prompt came; it ends the listing if nothing follows
  int64_t prompt_deadline = 0;
  for (;;) {
    bool took_any = false;
    for (int n = 0; n < kBytesPerPass; ++n) {
      if (line.WaitingCount().value_or(0) <= 0) break;
      const std::optional<uint8_t> byte = line.ReadByte();
      if (!byte) break;
      took_any = true;
      prompt_pending = false;
      const uint8_t b = *byte;
      const bool pairs_with_cr = after_cr && b == kLF;
      after_cr = false;
      if (pairs_with_cr) continue;  // the LF of a CR LF: one line end, not two
      if (b == kCR || b == kLF) {
        after_cr = b == kCR;
        end_line();
      } else if (b >= kBlank && current.Append(b)) {
        prompt_pending = true;
        prompt_deadline = MonotonicNanos() + kPromptSettleNanos;
      }
      // Other control characters are dropped.
    }
    const int64_t now = MonotonicNanos();
    if (took_any) last_arrival = now;
    if (!took_any && prompt_pending && now >= prompt_deadline) break;  // the prompt of "ls -1"
    if (console.KeyWaiting()) {
      console.ReadKey();  // the key that ends the listing is consumed
      break;
    }
    if (!took_any) {
      if (now - last_arrival >= kQuietGraceNanos) break;
      console.Idle();
    }
  }
  // A name that was still being collected when the listing ended is not a complete line.

  if (int e = listing.Close(); e != 0) errors.Raise(e, Place::kListingWrite);
  SendCommand(line, "stty -echo");
  SendCommand(line, "cd ~");
}

std::optional<std::string> FindInListing(Program& program, std::string_view typed) {
  TextReader listing;
  if (int e = listing.Open(MapDosPath(ListingFile)); e != 0) {
    program.errors.Raise(e, Place::kListingRead);
    return std::nullopt;
  }
  const std::string wanted = UpperCase(typed);
  std::string entry;
  int e = 0;
  while (listing.ReadLine(entry, &e)) {
    if (entry.size() == wanted.size() && UpperCase(entry) == wanted) return entry;
  }
  if (e != 0) program.errors.Raise(e, Place::kListingRead);
  return std::nullopt;
}

}  // namespace vni
