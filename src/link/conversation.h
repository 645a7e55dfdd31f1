// The conventions of the conversation with the server's shell: how a command is sent, the
// markers that tell where a reply ends, the shell-literal form of a file name, and the
// start-up wait for the shell's prompt.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "link/serial_line.h"

namespace vni {

// Sends a command line: the text and the line end. Never split or combined.
void SendCommand(SerialLine& line, std::string_view command);

// The name as one literal word of the shell: unchanged when made only of A-Z a-z 0-9 . _ -,
// else in single quotes with each single quote written as '\''.
std::string ShellLiteral(std::string_view name);

// Recognises a marker in a stream of bytes at constant cost per byte: Feed returns true
// when the byte just fed completes an occurrence.
class MarkerWatch {
 public:
  explicit MarkerWatch(std::string_view marker);
  bool Feed(uint8_t byte);
  void Reset() { matched_ = 0; }
  bool Seen() const { return seen_; }  // an occurrence completed since the last ResetSeen
  void ResetSeen() {
    seen_ = false;
    matched_ = 0;
  }

 private:
  std::string marker_;
  // For each length of a partial match, the length of its longest proper border: where the
  // match goes on after a mismatch (Knuth-Morris-Pratt).
  std::vector<size_t> failure_;
  size_t matched_ = 0;
  bool seen_ = false;
};

// Waits until shell_prompt has arrived (CR and LF dropped before the search; any
// occurrence counts; what follows stays queued), then prints "received command prompt: "
// and the prompt, and "Login success", and waits 0.1 s. Prints nothing while waiting; after
// about five seconds without a prompt shows a hint on row 5 naming the port, its host
// device and, when the line could not be opened, why; Esc then ends the program
// (ProgramEnd) without sending anything. The hint is removed when the prompt arrives.
// Other keys typed while waiting are read and ignored.
inline constexpr std::chrono::milliseconds kPromptHintDelay{5000};
inline constexpr int kPromptHintRow = 5;  // rows 5 to 7; the start-up screen uses 1 to 3
void WaitForPrompt(Console& console, SerialLine& line, std::string_view shell_prompt,
                   std::string_view port_name,
                   std::chrono::milliseconds hint_delay = kPromptHintDelay);
// The same for a prompt that ends with any of `endings` (for a user's "$ " and root's
// "# ", or the operator's setting), with terminal escape sequences (colours, titles,
// bracketed paste) taken out before the search. When the server writes text of its own
// but none of it ends like a prompt, the hint quotes its last text and names `variable`,
// the setting for the prompt; the echo of what vni typed (StartUpLines, the Ctrl-C) is
// never quoted as the server's. Gives the prompt as it stood on its line, escape
// sequences removed: what its first two sightings (within a second) share at their end,
// since text of the shell's redrawing can stand before it on its line. What follows the
// second sighting stays queued.
// `baud`, the rate vni set (0: not said), goes into the hint for text that arrives garbled.
std::string WaitForPrompt(Console& console, SerialLine& line,
                          const std::vector<std::string>& endings, std::string_view port_name,
                          std::chrono::milliseconds hint_delay = kPromptHintDelay,
                          std::string_view variable = "VNI_PROMPT", int baud = 0);

// The rows of that hint, at most 80 bytes each.
std::vector<std::string> PromptHintRows(const SerialLine& line, std::string_view port_name);

// What the server wrote of its own on a line (escape sequences already taken out): the
// line with the echo of vni's Ctrl-C ("^C") and of the lines vni typed (`typed`) taken out,
// wherever they stand (after a prompt, where a shell reads them). Empty when nothing but
// that echo and blanks is left.
std::string ServerOwnText(std::string_view line, const std::vector<std::string>& typed);

// The rows of the hint for a server that answers, but with nothing that ends like a
// prompt: its own last text (at most its last 40 characters) and `variable`, the setting
// for the prompt.
// Text that is no UTF-8 and mostly bytes with the top bit set is what a line at another
// rate than the server's brings: the rows say so and name VNI_BAUD (and `baud`, the rate
// vni set, when it is not 0) instead.
std::vector<std::string> UnrecognisedPromptRows(std::string_view server_text,
                                                std::string_view variable, int baud = 0);

}  // namespace vni
