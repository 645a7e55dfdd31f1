/*
 * Buffers the pieces of a line, writing early only what exceeds the hold and the rest with the
 * line end.
 */
#include "console/held_line.h"

namespace vni {

void HeldLine::Add(std::string_view bytes) {
  pending_.append(bytes);
  if (pending_.size() >= 2 * kHold) {
    // At 162 bytes, 81 go out and 81 stay, so both parts are longer than a row.
    const size_t out = pending_.size() - kHold;
    Write(std::string_view(pending_).substr(0, out), false);
    pending_.erase(0, out);
  }
}

void HeldLine::End() {
  Write(pending_, true);
  pending_.clear();
}

void HeldLine::Write(std::string_view text, bool line_end) {
  const Console::UpdateGroup group(console_);
  if (line_end) {
    console_.WriteLine(text);
  } else {
    console_.WriteText(text);
  }
  if (after_write_) after_write_();
}

}  // namespace vni
