// The headless backend of the tests: keys come from the test, the presented screen is
// kept for the test to read.
#include "console/headless.h"

#include <algorithm>
#include <thread>

namespace vni {

void HeadlessBackend::SetWaiter(Waiter* waiter) {
  std::lock_guard lock(mutex_);
  waiter_ = waiter;
}

namespace {

// Rows count from 1, so row 2 starts at cell 80. It takes no lock: callers hold mutex_ or pass a
// grid of their own.
std::string RowOf(const CellGrid& cells, int row) {
  std::string text(kColumns, ' ');
  for (int column = 0; column < kColumns; ++column) {
    text[column] = static_cast<char>(cells[(row - 1) * kColumns + column].ch);
  }
  return text;
}

// For an all-blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole text is
// erased.
std::string Trimmed(std::string text) {
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

}  // namespace

void HeadlessBackend::Present(const CellGrid& cells, int cursor_row, int cursor_column) {
  {
    std::lock_guard lock(mutex_);
    for (int row = 1; row <= kRows; ++row) {
      std::string text = RowOf(cells, row);
      // The comparison needs the previous frame, so cells_ is replaced only after the loop. The
      // first frame has no predecessor and records all its rows, blank ones included.
      if (frames_ == 0 || text != RowOf(cells_, row)) shown_.push_back(Trimmed(std::move(text)));
    }
    ++frames_;
    cells_ = cells;
    cursor_row_ = cursor_row;
    cursor_column_ = cursor_column;
  }
  changed_.notify_all();
}

// Moving a key to the console's queue does not count it as taken; only KeyTaken does, once ReadKey
// hands it out.
void HeadlessBackend::PollKeys(std::deque<std::string>& keys) {
  std::lock_guard lock(mutex_);
  while (!pending_.empty()) {
    keys.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
}

void HeadlessBackend::KeyTaken() {
  {
    std::lock_guard lock(mutex_);
    ++taken_;
  }
  changed_.notify_all();
}

void HeadlessBackend::PushKey(const std::string& key_value) {
  PushKeys({key_value});
}

void HeadlessBackend::PushKeys(const std::vector<std::string>& key_values) {
  Waiter* waiter = nullptr;
  {
    std::lock_guard lock(mutex_);
    for (const std::string& key : key_values) pending_.push_back(key);
    pushed_ += key_values.size();
    // The pointer is copied under the lock and notified after it is released, so a woken thread
    // can enter PollKeys without blocking on mutex_ here.
    waiter = waiter_;
  }
  if (waiter != nullptr) waiter->Notify();
}

void HeadlessBackend::Type(std::string_view text) {
  std::vector<std::string> keys;
  keys.reserve(text.size());
  for (char c : text) keys.emplace_back(1, c);
  PushKeys(keys);
}

CellGrid HeadlessBackend::Cells() const {
  std::lock_guard lock(mutex_);
  return cells_;
}

std::string HeadlessBackend::Row(int row) const {
  std::lock_guard lock(mutex_);
  return RowOf(cells_, row);
}

std::string HeadlessBackend::RowTrimmed(int row) const {
  return Trimmed(Row(row));
}

std::string HeadlessBackend::Text() const {
  // One copy of the grid keeps all rows from the same frame; calling Row for each could mix two
  // frames if a Present came in between.
  const CellGrid cells = Cells();
  std::string text;
  for (int row = 1; row <= kRows; ++row) {
    if (row > 1) text.push_back('\n');
    text += Trimmed(RowOf(cells, row));
  }
  return text;
}

int HeadlessBackend::CursorRow() const {
  std::lock_guard lock(mutex_);
  return cursor_row_;
}

int HeadlessBackend::CursorColumn() const {
  std::lock_guard lock(mutex_);
  return cursor_column_;
}

bool HeadlessBackend::WaitForText(std::string_view needle,
                                  std::chrono::milliseconds timeout) const {
  {
    std::unique_lock lock(mutex_);
    // The predicate runs with mutex_ held, so it uses RowOf: Row would lock the same non-recursive
    // mutex again. Text already on the screen is found without waiting.
    const bool found = changed_.wait_for(lock, timeout, [&] {
      for (int row = 1; row <= kRows; ++row) {
        if (RowOf(cells_, row).find(needle) != std::string::npos) return true;
      }
      return false;
    });
    if (!found) return false;
  }
  // The console presents at most about 60 times a second: what was written together with
  // the text is shown within this time, so the caller reads a settled screen.
  std::this_thread::sleep_for(kSettle);
  return true;
}

std::vector<std::string> HeadlessBackend::Shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

size_t HeadlessBackend::ShownCount() const {
  std::lock_guard lock(mutex_);
  return shown_.size();
}

size_t HeadlessBackend::Frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

bool HeadlessBackend::WaitForShown(std::string_view needle, std::chrono::milliseconds timeout,
                                   size_t since) const {
  std::unique_lock lock(mutex_);
  // Kept across wake-ups, so each row is searched once. This works because shown_ only grows. With
  // since = 25, the 25 rows of the first frame are skipped.
  size_t looked = since;  // rows before this one have been searched already
  return changed_.wait_for(lock, timeout, [&] {
    for (; looked < shown_.size(); ++looked) {
      if (shown_[looked].find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

bool HeadlessBackend::WaitForKeysTaken(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // True at once when nothing was pushed. Keys that a break clears from the console's queue never
  // reach KeyTaken, so they leave taken_ short of pushed_.
  return changed_.wait_for(lock, timeout, [&] { return taken_ >= pushed_; });
}

}  // namespace vni
