#include "transfer/send_stream.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vni {

bool TerminalActsOn(uint8_t byte) {
  switch (byte) {
    case 3:    // intr: ends "cat", the rest of the program would be typed into the shell
    case 4:    // eof: ends the file early
    case 17:   // start (ixon)
    case 18:   // rprnt, while the terminal echoes
    case 19:   // stop (ixon)
    case 21:   // kill: erases the line typed so far
    case 22:   // lnext: quotes the next byte
    case 23:   // werase: erases the last word
    case 26:   // susp (never sent: the local file ends at its first Ctrl-Z)
    case 28:   // quit
    case 127:  // erase
      return true;
    default:
      return false;
  }
}

void AppendForTerminal(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  for (const char c : text) {
    if (TerminalActsOn(static_cast<uint8_t>(c))) out.push_back(kLiteralNext);
    out.push_back(c);
  }
}

void ServerLineCheck::Feed(std::string_view piece, bool line_ends) {
  for (const char c : piece) {
    if (c == '\n') {
      ++line_;
      run_ = 0;
      continue;
    }
    if (++run_ > kServerLineLimit && !too_long_) too_long_ = line_;
  }
  if (line_ends) {
    ++line_;
    run_ = 0;
  }
}

}  // namespace vni
