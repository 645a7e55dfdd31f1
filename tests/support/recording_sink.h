// An ErrorSink for tests that only watch which errors are raised: it records each one
// (number and place, safe to read from another thread) and carries on, as the
// IgnoreAndContinue policy does.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace vni::test {

class RecordingSink : public ErrorSink {
 public:
  void Raise(int number, Place place) override {
    std::lock_guard lock(mutex_);
    raised_.emplace_back(number, place);
    last_ = number;
  }
  void SetPolicy(ErrorPolicy) override {}
  ErrorPolicy Policy() const override { return ErrorPolicy::IgnoreAndContinue; }
  void ClearError() override {
    std::lock_guard lock(mutex_);
    last_ = 0;
  }
  void SetReceiveFileStage(int) override {}
  void SetHandlerPath(const std::string&) override {}

  // Every error raised, in order.
  std::vector<std::pair<int, Place>> Raised() const {
    std::lock_guard lock(mutex_);
    return raised_;
  }
  // Forgets what was raised so far.
  void Clear() {
    std::lock_guard lock(mutex_);
    raised_.clear();
  }
  // Their numbers alone.
  std::vector<int> Numbers() const {
    std::lock_guard lock(mutex_);
    std::vector<int> numbers;
    for (const auto& [number, place] : raised_) numbers.push_back(number);
    return numbers;
  }
  // The last error raised since the last ClearError, 0 for none.
  int LastError() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int, Place>> raised_;
  int last_ = 0;
};

}  // namespace vni::test
