// A console backend without a terminal, for tests: keys are pushed from the test (from any
// thread) and the presented screen is read back as a snapshot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console_backend.h"
#include "platform/wait.h"

namespace vni {

class HeadlessBackend : public ConsoleBackend {
 public:
  explicit HeadlessBackend(Waiter* waiter = nullptr) : waiter_(waiter) {}
  void SetWaiter(Waiter* waiter);

  void Present(const CellGrid& cells, int cursor_row, int cursor_column) override;
  void PollKeys(std::deque<std::string>& keys) override;
  int InputFd() const override { return -1; }
  void KeyTaken() override;

  // Thread-safe. A key value: one byte, or key::Extended(code).
  void PushKey(const std::string& key_value);
  void PushKeys(const std::vector<std::string>& key_values);
  // Each byte of `text` as a one-byte key.
  void Type(std::string_view text);

  // The last presented screen.
  CellGrid Cells() const;
  std::string Row(int row) const;         // 80 bytes
  std::string RowTrimmed(int row) const;  // without trailing blanks
  std::string Text() const;               // all rows trimmed, joined with '\n'
  int CursorRow() const;
  int CursorColumn() const;
  // How long WaitForText lets the screen settle after the text has appeared.
  static constexpr std::chrono::milliseconds kSettle{50};
  // Waits until some presented row contains `needle`, then lets the screen settle; false
  // after `timeout`.
  bool WaitForText(std::string_view needle,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // What went by: every row as it was presented, trimmed, in order, each time its text
  // differed from the same row of the frame before (a row that scrolls is seen again at
  // its new place). Tests wait on these, which last, instead of on a screen state that
  // may stand for a moment only. Kept whole: a test's screens are small.
  std::vector<std::string> Shown() const;
  size_t ShownCount() const;
  // How many frames have been presented.
  size_t Frames() const;
  // Waits until a row that contains `needle` has been presented, as the `since`-th shown
  // row or later (see ShownCount); false after `timeout`. Unlike WaitForText it does not
  // matter whether the row still stands when the test looks.
  bool WaitForShown(std::string_view needle,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    size_t since = 0) const;
  // Waits until all pushed keys have been taken by the program (read with ReadKey).
  bool WaitForKeysTaken(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  Waiter* waiter_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::string> pending_;
  CellGrid cells_{};
  int cursor_row_ = 1;
  int cursor_column_ = 1;
  std::vector<std::string> shown_;
  size_t frames_ = 0;
  size_t pushed_ = 0;
  size_t taken_ = 0;
};

}  // namespace vni
