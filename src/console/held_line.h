// A line of text that reaches the screen in pieces, held so that it shows as one write of
// the whole line would.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "console/console.h"

namespace vni {

// Writes one line on the screen as a single WriteLine of the whole text would, also when
// it comes in pieces, with bounded memory for a line of any length: a text of more than 80
// bytes is never moved by the fit rule, so the pieces of a long line go out in writes of
// more than 80 bytes each, and a line that stays short goes out whole at its end.
class HeldLine {
 public:
  // `after_write`, when given, runs after each write in the same update group (to put
  // back a row that a scroll took away, say).
  explicit HeldLine(Console& console, std::function<void()> after_write = {})
      : console_(console), after_write_(std::move(after_write)) {}
  // A piece of the line.
  void Add(std::string_view bytes);
  // The line ends: what is held goes out with the line end.
  void End();

 private:
  void Write(std::string_view text, bool line_end);

  static constexpr size_t kHold = 81;
  Console& console_;
  std::function<void()> after_write_;
  std::string pending_;
};

}  // namespace vni
