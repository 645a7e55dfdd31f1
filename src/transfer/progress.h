// The progress of a transfer as the screen shows it after the loading or sending text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "source/program.h"

namespace vni {

// "45%, 1:07 left": the share of `total` bytes that `done` is, and the time left.
inline std::string ProgressText(uint64_t done, uint64_t total, double seconds_left) {
  if (total == 0) return "100%";
  const uint64_t percent = (done >= total ? total : done) * 100 / total;
  const auto seconds = static_cast<long>(seconds_left + 0.5);
  return std::to_string(percent) + "%, " + std::to_string(seconds / 60) + ":" +
         (seconds % 60 < 10 ? "0" : "") + std::to_string(seconds % 60) + " left";
}

// Row 1 while a program travels: the transfer's text, and how much has gone and the time
// left when the size is known, or what vni waits for when the server stalls. It is put
// back after the screen scrolled it away.
class StatusRow {
 public:
  StatusRow(Program& program, std::string text) : program_(program), text_(std::move(text)) {}
  // How much of `total` bytes has gone and the time the rest takes on the line.
  void Progress(uint64_t done, uint64_t total, double seconds_left) {
    Put(text_ + "  " + ProgressText(done, total, seconds_left));
  }
  void Repaint() {
    std::string text = shown_;
    shown_.clear();
    Put(text.empty() ? text_ : text);
  }
  void Stalled(uint64_t done, std::optional<uint64_t> total) {
    std::string text = "Waiting for the server";
    if (total) text += ": " + std::to_string(*total - std::min(*total, done)) + " bytes to come";
    Put(text + " -any key stops");
  }
  // A key stopped the transfer: row 1 loses its progress and row 2 says that the server is
  // being brought to an end, until the outcome is known.
  void Stopping(std::string_view what) {
    Put(text_);
    Console& console = program_.console;
    const Console::UpdateGroup group(console);
    const int row = console.OutputRow(), column = console.OutputColumn();
    std::string note(what);
    note.resize(kColumns - 1, ' ');
    console.MoveTo(2, 1);
    console.WriteText(note);
    console.MoveTo(row, column);
  }

 private:
  void Put(std::string text) {
    if (text == shown_) return;
    Console& console = program_.console;
    // A line that just filled the bottom row waits to wrap; moving away now would lose
    // that. The row is put at the next chance.
    if (console.screen().WrapPending()) return;
    shown_ = text;
    const Console::UpdateGroup group(console);
    const int row = console.OutputRow(), column = console.OutputColumn();
    text.resize(kColumns - 1, ' ');
    console.MoveTo(1, 1);
    console.WriteText(text);
    console.MoveTo(row, column);
  }
  Program& program_;
  std::string text_;
  std::string shown_;
};

}  // namespace vni
