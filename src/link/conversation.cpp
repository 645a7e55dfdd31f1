// The shell conversation: commands, the shell-literal form of names, the marker search
// and the start-up wait for the prompt.
#include "link/conversation.h"

#include <algorithm>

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
    // The variable that names the port's device: VNI_COM1 for COM1.
    std::string variable = "VNI_";
    for (char c : port) variable += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    rows.push_back(Fit("Set " + variable + " to the serial device to use. Esc ends the program."));
  }
  return rows;
}

void WaitForPrompt(Console& console, SerialLine& line, std::string_view shell_prompt,
                   std::string_view port_name, std::chrono::milliseconds hint_delay) {
  MarkerWatch watch(shell_prompt);
  // Only the prompt's occurrence matters, so the watch keeps no more than the partial
  // match of it: the collected text itself is never stored.
  bool found = shell_prompt.empty();
  const int64_t hint_at = MonotonicNanos() + std::chrono::nanoseconds(hint_delay).count();
  bool hint_shown = false;
  while (!found) {
    bool took = false;
    if (const auto waiting = line.WaitingCount(); waiting && *waiting > 0) {
      took = true;
      const auto byte = line.ReadByte();
      if (byte && *byte != 13 && *byte != 10) found = watch.Feed(*byte);
      if (found) break;
    }
    while (console.KeyWaiting()) {
      if (console.ReadKey() == std::string(1, key::kEsc)) {
        line.CloseLine();
        throw ProgramEnd{kExitNoServer};
      }
    }
    if (!hint_shown && MonotonicNanos() >= hint_at) {
      DrawHint(console, PromptHintRows(line, port_name));
      hint_shown = true;
    }
    if (!took) console.Idle();
  }
  if (hint_shown) DrawHint(console, {});
  console.WriteLine("received command prompt: " + std::string(shell_prompt));
  console.WriteLine("Login success");
  console.Pause(0.1);
}

}  // namespace vni
