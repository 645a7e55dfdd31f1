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
  size_t pushed_ = 0;
  size_t taken_ = 0;
};

}  // namespace vni
