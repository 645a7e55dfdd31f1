// The server's directory listing: "cd" and "ls -1" typed into the shell, the reply read
// line by line into finames.txt and shown as a grid of names, kept only when it ended at
// its end token; and the lookup of a typed name in that file without regard to letter
// case.
//
// The server writes its names in UTF-8. finames.txt keeps them so, byte for byte, as the
// receive must name the file to the server; the screen shows each name in code page 437
// glyphs (Utf8ToCp437), and a typed name, which comes in those glyphs too, is matched
// against that shown form. So every name listed is received by typing what the grid shows.
#include "transfer/listing.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/cp437.h"
#include "link/conversation.h"
#include "link/protocol.h"
#include "link/shell_session.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "transfer/name_grid.h"

namespace vni {

namespace {

constexpr uint8_t kCR = 13, kLF = 10, kBlank = 32;

// The rest of a $'...' segment from `i` (just after its opening quote), with its backslash
// escapes, appended to `name`; `i` ends after the closing quote. False when it never
// closes.
bool DecodeAnsiC(std::string_view shown, size_t& i, std::string& name) {
  const size_t n = shown.size();
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (;;) {
    if (i >= n) return false;
    const char d = shown[i];
    if (d == '\'') {
      ++i;
      return true;
    }
    if (d != '\\' || i + 1 >= n) {
      name.push_back(d);
      ++i;
      continue;
    }
    const char e = shown[i + 1];
    i += 2;
    static constexpr std::string_view kFrom = "abeEfnrtv";
    static constexpr std::string_view kTo = "\a\b\x1b\x1b\f\n\r\t\v";
    if (const size_t k = kFrom.find(e); k != std::string_view::npos) {
      name.push_back(kTo[k]);
    } else if (octal(e)) {
      int value = e - '0';
      for (int digits = 0; digits < 2 && i < n && octal(shown[i]); ++digits) {
        value = value * 8 + (shown[i++] - '0');
      }
      name.push_back(static_cast<char>(value));
    } else {
      name.push_back(e);  // \\ \' \" and the rest stand for themselves
    }
  }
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
      if (!DecodeAnsiC(shown, i, name)) return std::string(shown);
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

// The names of the reply: the lines after the token line that a successful cd prints, as
// ls wrote them (quoted where a name needs it), each decoded to the name itself and
// written to the listing file and the grid. Every line of that part of the reply is a
// name: the framing keeps the shell's own text out of it.
class ListingCapture {
 public:
  ListingCapture(NameGrid& grid, TextWriter& listing, ErrorSink& errors)
      : grid_(grid), listing_(listing), errors_(errors), token_(kListingMark) {}

  void Feed(std::string_view out) {
    for (const char c : out) {
      const auto b = static_cast<uint8_t>(c);
      if (!begun_) {
        begun_ = token_.Feed(b);
        skip_line_ = true;
      } else if (skip_line_) {
        skip_line_ = b != kLF;  // the rest of the token's line
      } else if (b == kCR || b == kLF) {
        EndLine();
      } else if (filter_.Keep(b) && b >= kBlank) {
        // Colours of an "ls --color" alias are dropped with the other control bytes;
        // blanks are kept, at the ends too: ls quotes a name that has them, and an ls that
        // does not quote writes the name as it is. A line longer than any name is not one.
        if (line_.size() < kLongestLine) {
          line_.push_back(c);
        } else {
          too_long_ = true;
        }
      }
    }
  }
  bool NamesBegun() const { return begun_; }

 private:
  static constexpr size_t kLongestLine = 4096;

  void EndLine() {
    if (!too_long_ && !line_.empty()) {
      const std::string name = DecodeLsName(line_);
      if (!name.empty()) {
        grid_.Add(Utf8ToCp437Text(name));
        if (listing_.IsOpen()) {
          if (int e = listing_.WriteLine(name); e != 0) errors_.Raise(e, Place::kListingWrite);
        }
      }
    }
    line_.clear();
    too_long_ = false;
  }

  NameGrid& grid_;
  TextWriter& listing_;
  ErrorSink& errors_;
  MarkerWatch token_;
  EscapeFilter filter_;
  std::string line_;
  bool begun_ = false;
  bool skip_line_ = false;
  bool too_long_ = false;
};

// While the server is quiet, row 23 says how long it has been and how long the listing
// waits; the row is cleared as soon as the reply goes on. The output position is put
// back, so the grid and the other texts land where they would have.
class QuietNotice {
 public:
  explicit QuietNotice(Console& console) : console_(console) {}

  void Show(int64_t quiet_nanos) {
    const int seconds = static_cast<int>(quiet_nanos / 1'000'000'000);
    if (seconds < kListingNoticeSeconds || seconds == shown_) return;
    shown_ = seconds;
    Draw("The server is quiet (" + std::to_string(seconds) + " s): waiting up to " +
         std::to_string(kListingQuiet.count()) + " s. Any key stops the listing.");
  }
  void Clear() {
    if (shown_ < 0) return;
    shown_ = -1;
    Draw("");
  }

 private:
  void Draw(std::string text) {
    const Console::UpdateGroup group(console_);
    const int row = console_.OutputRow();
    const int column = console_.OutputColumn();
    text.resize(kColumns - 1, ' ');
    console_.MoveTo(kListingNoticeRow, 1);
    console_.WriteText(text);
    console_.MoveTo(row, column);
  }

  Console& console_;
  int shown_ = -1;  // the seconds on the row, -1 while it is blank
};

// Why a listing did not end, in a few words.
std::string WhyNotEnded(const Program& program, bool stopped, int64_t quiet_nanos) {
  if (stopped) return "a key stopped it";
  if (program.line.LineLost()) return "the serial line was lost";
  if (quiet_nanos >= std::chrono::nanoseconds(kListingQuiet).count()) {
    return "the server was quiet for " + std::to_string(kListingQuiet.count()) + " s";
  }
  return "its reply did not arrive whole";
}

// A listing that did not end: what came is only a part of the directory, so it is
// neither shown nor kept (a name missing from it would be "not found"). The screen and
// the menu say why.
void Forget(Program& program, TextWriter& listing, const std::string& listing_path,
            const std::string& why) {
  ErrorSink& errors = program.errors;
  Console& console = program.console;
  if (int e = listing.Close(); e != 0) errors.Raise(e, Place::kListingWrite);
  if (int e = listing.Create(listing_path); e != 0) errors.Raise(e, Place::kListingCreate);
  if (int e = listing.Close(); e != 0) errors.Raise(e, Place::kListingWrite);
  const std::string what = "listing of " + program.settings.RemoteDir + " did not end: " + why;
  console.ClearScreen();
  console.MoveTo(1, 1);
  console.WriteText(Utf8ToCp437Text(ReadableText("The " + what + ".", kColumns - 1)));
  console.MoveTo(2, 1);
  console.WriteText("None of it is kept. Try again from the menu.");
  program.last.text = what;
}

}  // namespace

bool FetchListing(Program& program) {
  Console& console = program.console;
  ErrorSink& errors = program.errors;

  console.ClearScreen();
  console.WriteLine("getting directory listing...");

  TextWriter listing;
  const std::string listing_path = MapDosPath(ListingFile);
  if (int e = listing.Create(listing_path); e != 0) errors.Raise(e, Place::kListingCreate);
  NameGrid grid(console, 1, kListingLastRow, HighlightColour, BackgroundColour);
  ListingCapture capture(grid, listing, errors);
  QuietNotice notice(console);
  bool cleared = false;
  bool stopped = false;
  int64_t last_output = MonotonicNanos();

  // The directory is entered in a subshell, so the shell stays where it is (its home
  // directory, against which "usb/PROGRAMS" is resolved). The names follow the line of
  // the token after a successful cd; what comes before it is cd's complaint. Only the end
  // token ends the listing: a pause of the server, up to kListingQuiet, is waited
  // out.
  CommandOptions options;
  options.quiet = kListingQuiet;
  options.on_output = [&](std::string_view out) {
    if (!cleared) {
      console.ClearScreen();
      cleared = true;
    }
    last_output = MonotonicNanos();
    notice.Clear();
    capture.Feed(out);
  };
  // A key stops the listing; it is consumed. The rest of the reply is thrown away.
  options.stop = [&] {
    if (console.KeyWaiting()) {
      console.ReadKey();
      stopped = true;
      return true;
    }
    notice.Show(MonotonicNanos() - last_output);
    return false;
  };
  const std::string body = ListStep(program.settings.RemoteDir);
  const std::optional<CommandReply> reply = RunCommand(program, body, options);
  notice.Clear();
  if (!cleared) console.ClearScreen();
  if (!reply) {
    Forget(program, listing, listing_path,
           WhyNotEnded(program, stopped, MonotonicNanos() - last_output));
    return false;
  }
  if (!capture.NamesBegun()) {
    // The directory could not be entered: say why, where the names would stand.
    console.MoveTo(1, 1);
    console.WriteText(Utf8ToCp437Text(ReadableText(
        "The server cannot list " + program.settings.RemoteDir + ": " + ReadableText(reply->output),
        kColumns - 1)));
  }
  // A name that was still being collected when the listing ended is not a complete line.
  if (int e = listing.Close(); e != 0) errors.Raise(e, Place::kListingWrite);
  return true;
}

std::vector<std::string> ReadListing() {
  std::vector<std::string> names;
  TextReader listing;
  if (listing.Open(MapDosPath(ListingFile)) != 0) return names;
  std::string entry;
  int e = 0;
  while (names.size() < kMostNames && listing.ReadLine(entry, &e)) {
    names.push_back(Utf8ToCp437Text(entry));
  }
  return names;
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
    const std::string shown = Utf8ToCp437Text(entry);
    if (shown.size() == wanted.size() && UpperCase(shown) == wanted) return entry;
  }
  if (e != 0) program.errors.Raise(e, Place::kListingRead);
  return std::nullopt;
}

}  // namespace vni
