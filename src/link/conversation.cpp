// The shell conversation: commands, the shell-literal form of names, the marker search
// and the start-up wait for the prompt.
#include "link/conversation.h"

#include <algorithm>
#include <utility>

#include "link/guard.h"
#include "link/shell_session.h"
#include "platform/clock.h"
#include "platform/errors.h"

namespace vni {

void SendCommand(SerialLine& line, std::string_view command) {
  line.SendLine(command);
}

std::string ShellLiteral(std::string_view name) {
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
  if (plain) return std::string(name);
  std::string quoted = "'";
  for (char c : name) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

// ---- MarkerWatch ----

MarkerWatch::MarkerWatch(std::string_view marker)
    : marker_(marker), failure_(marker.size() + 1, 0) {
  // failure_[k]: the longest proper border of marker_[0, k).
  size_t k = 0;
  for (size_t i = 1; i < marker_.size(); ++i) {
    while (k > 0 && marker_[i] != marker_[k]) k = failure_[k];
    if (marker_[i] == marker_[k]) ++k;
    failure_[i + 1] = k;
  }
}

bool MarkerWatch::Feed(uint8_t byte) {
  if (marker_.empty()) {
    seen_ = true;
    return true;
  }
  const char c = static_cast<char>(byte);
  while (matched_ > 0 && marker_[matched_] != c) matched_ = failure_[matched_];
  if (marker_[matched_] == c) ++matched_;
  if (matched_ < marker_.size()) return false;
  // Overlapping occurrences count too: go on from the border of the whole marker.
  matched_ = failure_[matched_];
  seen_ = true;
  return true;
}

// ---- WaitForPrompt ----

namespace {

constexpr int kHintRows = 3;

std::string Fit(std::string text) {
  if (text.size() > static_cast<size_t>(kColumns)) text.resize(static_cast<size_t>(kColumns));
  return text;
}

// Writes the rows (blank ones when `rows` is empty) and puts the output position back,
// so that what the program prints next lands where it would have.
void DrawHint(Console& console, const std::vector<std::string>& rows) {
  const int row = console.OutputRow();
  const int column = console.OutputColumn();
  for (int i = 0; i < kHintRows; ++i) {
    std::string text = i < static_cast<int>(rows.size()) ? rows[static_cast<size_t>(i)] : "";
    text.resize(static_cast<size_t>(kColumns), ' ');
    console.MoveTo(kPromptHintRow + i, 1);
    console.WriteText(text);
  }
  console.MoveTo(row, column);
}

}  // namespace

std::vector<std::string> PromptHintRows(const SerialLine& line, std::string_view port_name) {
  const std::string port(port_name);
  const std::string device = line.HostDevice().empty() ? "no device" : line.HostDevice();
  std::vector<std::string> rows;
  if (line.IsOpen()) {
    rows.push_back(Fit("No shell prompt yet from the server on " + port + " (" + device + ")."));
    rows.push_back(Fit("Check the cable and that the server's shell is logged in on that line."));
    rows.push_back(Fit("Still waiting. Esc ends the program."));
  } else {
    rows.push_back(Fit("The serial port " + port + " (" + device + ") could not be opened:"));
    const std::string reason =
        line.OpenProblemText().empty() ? "reason unknown" : line.OpenProblemText();
    rows.push_back(Fit("  " + reason + "."));
    if (line.LastOpenProblem() == OpenProblem::kRate) {
      rows.push_back(Fit("Set VNI_BAUD to a rate the device takes. Esc ends the program."));
      return rows;
    }
    // The variable that names the port's device: VNI_COM1 for COM1.
    std::string variable = "VNI_";
    for (char c : port) variable += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    rows.push_back(Fit("Set " + variable + " to the serial device to use. Esc ends the program."));
  }
  return rows;
}

std::string ServerOwnText(std::string_view line, const std::vector<std::string>& typed) {
  std::string text(line);
  auto erase_all = [&text](std::string_view echo) {
    if (echo.empty()) return;
    for (size_t at; (at = text.find(echo)) != std::string::npos;) text.erase(at, echo.size());
  };
  erase_all("^C");
  for (const std::string& t : typed) erase_all(t);
  if (text.find_first_not_of(' ') == std::string::npos) return std::string();
  return text;
}

namespace {

// True for text that is no UTF-8 and holds a quarter or more of bytes with the top bit set.
bool LooksGarbled(std::string_view text) {
  size_t high = 0;
  bool valid = true;
  for (size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<uint8_t>(text[at]);
    if (byte < 0x80) continue;
    ++high;
    // A lead byte and its continuation bytes, or not.
    const size_t more = byte >= 0xf0 && byte < 0xf8 ? 3 : byte >= 0xe0 ? 2 : byte >= 0xc2 ? 1 : 0;
    if (more == 0 || byte >= 0xf8) {
      valid = false;
      continue;
    }
    for (size_t k = 1; k <= more; ++k) {
      if (at + k >= text.size() || (static_cast<uint8_t>(text[at + k]) & 0xc0) != 0x80) {
        valid = false;
        break;
      }
    }
    if (valid) {
      high += more;
      at += more;
    }
  }
  return !valid && high * 4 >= text.size();
}

}  // namespace

std::vector<std::string> UnrecognisedPromptRows(std::string_view server_text,
                                                std::string_view variable, int baud) {
  if (LooksGarbled(server_text)) {
    const std::string rate = baud > 0 ? " (" + std::to_string(baud) + " bit/s)" : "";
    return {Fit("The server's text arrives garbled: its console may run at another rate"),
            Fit("than this line" + rate + ". Set VNI_BAUD to the console's rate"),
            Fit("(a Raspberry Pi's: 115200). Still waiting. Esc ends the program.")};
  }
  std::string shown(server_text);
  if (shown.size() > 40) shown = shown.substr(shown.size() - 40);
  return {Fit("The server sent \"" + shown + "\": no shell prompt recognised."),
          Fit("If that is its prompt, set " + std::string(variable) + " to its last characters."),
          Fit("Still waiting. Esc ends the program.")};
}

namespace {

// Follows the start-up text for the first of `endings`, with terminal escape sequences
// taken out and CR and LF dropped, and keeps the end of the current line: the prompt as
// the operator would see it. It also keeps the last text of the server's own, without the
// echo of what vni typed (`typed`), for the hint.
class PromptWatch {
 public:
  PromptWatch(const std::vector<std::string>& endings, std::vector<std::string> typed)
      : typed_(std::move(typed)) {
    for (const std::string& ending : endings) watches_.emplace_back(ending);
  }
  // True when the byte completes one of the endings.
  bool Feed(uint8_t byte) {
    if (!filter_.Keep(byte)) return false;
    if (byte == 13 || byte == 10) {
      if (!line_.empty()) {
        std::string own = ServerOwnText(line_, typed_);
        if (!own.empty()) last_own_ = std::move(own);
      }
      line_.clear();
      return false;  // dropped before the search
    }
    if (byte >= 32 && line_.size() < kKeep) line_.push_back(static_cast<char>(byte));
    ++received_;
    bool found = false;
    for (MarkerWatch& watch : watches_) found = watch.Feed(byte) || found;
    return found;
  }
  const std::string& Line() const { return line_; }
  // The last text the server sent of its own, for the operator, when no prompt was
  // recognised; empty while it sent nothing but the echo of what vni typed.
  std::string LastOwnText() const {
    std::string own = ServerOwnText(line_, typed_);
    return own.empty() ? last_own_ : own;
  }
  bool AnythingArrived() const { return received_ > 0; }

 private:
  static constexpr size_t kKeep = 200;
  std::vector<MarkerWatch> watches_;
  std::vector<std::string> typed_;
  EscapeFilter filter_;
  std::string line_, last_own_;
  long received_ = 0;
};

}  // namespace

namespace {

// The keys typed while the prompt is awaited are read and ignored; Esc ends the program
// without sending anything.
void TakeKeys(Console& console, SerialLine& line) {
  while (console.KeyWaiting()) {
    if (console.ReadKey() == std::string(1, key::kEsc)) {
      line.CloseLine();
      throw ProgramEnd{kExitNoServer};
    }
  }
}

std::string AwaitPrompt(Console& console, SerialLine& line, const std::vector<std::string>& endings,
                        std::string_view port_name, std::chrono::milliseconds hint_delay,
                        std::string_view variable, bool second_sighting, int baud) {
  PromptWatch watch(endings, StartUpLines());
  // Only the prompt's occurrence matters, so the watch keeps no more than the partial
  // match of it and the current line: the collected text itself is never stored.
  bool found = endings.empty() || std::any_of(endings.begin(), endings.end(),
                                              [](const std::string& e) { return e.empty(); });
  const int64_t hint_at = MonotonicNanos() + std::chrono::nanoseconds(hint_delay).count();
  bool hint_shown = false;
  std::string quoted;  // the server's text that the hint quotes
  // A prompt damaged on the line is never recognised; once the server has said something
  // and then gone quiet, an empty line asks it for a fresh prompt (a few times at most: a
  // prompt that is not recognised at all stays so).
  constexpr int64_t kAskAgainNanos = 2'000'000'000;
  constexpr int kAsks = 5;
  int asks = 0;
  int64_t last_arrival = MonotonicNanos();
  while (!found) {
    bool took = false;
    if (const auto waiting = line.WaitingCount(); waiting && *waiting > 0) {
      took = true;
      last_arrival = MonotonicNanos();
      const auto byte = line.ReadByte();
      if (byte) found = watch.Feed(*byte);
      if (found) break;
    }
    TakeKeys(console, line);
    const bool due = MonotonicNanos() >= hint_at;
    if (due && !hint_shown) {
      DrawHint(console, PromptHintRows(line, port_name));
      hint_shown = true;
    }
    if (due && !took && watch.AnythingArrived()) {
      // The server answers, but nothing it sent of its own ends like a prompt. The echo
      // of what vni typed is no answer: while nothing else came, the first hint stays.
      const std::string said = watch.LastOwnText();
      if (!said.empty() && said != quoted) {
        DrawHint(console, UnrecognisedPromptRows(said, variable, baud));
        quoted = said;
      }
    }
    if (!took && watch.AnythingArrived() && asks < kAsks &&
        MonotonicNanos() - last_arrival >= kAskAgainNanos) {
      line.SendLine("");
      ++asks;
      last_arrival = MonotonicNanos();
    }
    if (!took) console.Idle();
  }
  if (hint_shown) DrawHint(console, {});
  // What came on the prompt's line before it may be no part of it: the shell's redrawing of
  // what vni typed, say, when the interrupt and the lines behind it crossed on a busy
  // server. Each line vni typed brings a prompt of its own, so the prompt is what its first
  // two sightings share at their end (the first alone when no second comes soon).
  std::string learned = watch.Line();
  const int64_t second_until = MonotonicNanos() + 1'000'000'000;
  while (second_sighting && MonotonicNanos() < second_until) {
    const auto waiting = line.WaitingCount();
    if (!waiting || *waiting == 0) {
      TakeKeys(console, line);
      console.Idle();
      continue;
    }
    const auto byte = line.ReadByte();
    if (!byte || !watch.Feed(*byte)) continue;
    const std::string& again = watch.Line();
    size_t shared = 0;
    while (shared < learned.size() && shared < again.size() &&
           learned[learned.size() - 1 - shared] == again[again.size() - 1 - shared])
      ++shared;
    learned.erase(0, learned.size() - shared);
    break;
  }
  // The ending that was found, as the operator knows the prompt by it.
  std::string ending = endings.empty() ? std::string() : endings.front();
  for (const std::string& e : endings) {
    if (learned.size() >= e.size() && learned.compare(learned.size() - e.size(), e.size(), e) == 0)
      ending = e;
  }
  console.WriteLine("received command prompt: " + ending);
  console.WriteLine("Login success");
  console.Pause(0.1);
  return learned;
}

}  // namespace

void WaitForPrompt(Console& console, SerialLine& line, std::string_view shell_prompt,
                   std::string_view port_name, std::chrono::milliseconds hint_delay) {
  AwaitPrompt(console, line, std::vector<std::string>{std::string(shell_prompt)}, port_name,
              hint_delay, "VNI_PROMPT", false, 0);
}

std::string WaitForPrompt(Console& console, SerialLine& line,
                          const std::vector<std::string>& endings, std::string_view port_name,
                          std::chrono::milliseconds hint_delay, std::string_view variable,
                          int baud) {
  return AwaitPrompt(console, line, endings, port_name, hint_delay, variable, true, baud);
}

}  // namespace vni
