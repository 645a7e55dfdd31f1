// The far end of a scripted serial line for tests: a pseudo-terminal pair whose slave is
// the device that the program opens as COM1 (VNI_COM1 points at it) and whose master this
// peer holds. A thread records every byte the program sends (the transcript) and answers
// command lines with scripted replies, optionally paced to a bit rate; an interrupt from the
// program drops the replies still queued, as the server's terminal does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vni::test {

class PtyPeer {
 public:
  // Replies: when a line (bytes up to CR) equal to `command` has been sent by the program,
  // `reply` is written back. A responder may instead compute the reply.
  using Responder = std::function<std::string(const std::string& command_line)>;

  PtyPeer() {
    int slave = -1;
    char name[256] = {};
    if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) std::abort();
    slave_path_ = name;
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    // Keep one slave fd of our own open so that the master never sees a hang-up while
    // the program closes and reopens the line.
    keep_slave_ = slave;
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    setenv("VNI_COM1", slave_path_.c_str(), 1);
    thread_ = std::thread([this] { Run(); });
  }

  ~PtyPeer() {
    HangUp();
    if (keep_slave_ >= 0) close(keep_slave_);
  }

  // The far end goes away, as when the cable is pulled or the adapter unplugged: the
  // program's side of the pty hangs up. Nothing is answered or recorded after this.
  void HangUp() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  const std::string& SlavePath() const { return slave_path_; }

  // Whether an interrupt (byte 3) from the program drops the reply bytes not yet sent (the
  // default, as a terminal driver does).
  void SetFlushOnInterrupt(bool flush) { flush_on_interrupt_ = flush; }

  // Bytes per second for replies; 0 sends them at once.
  void SetBaud(int baud) { baud_ = baud; }

  // Answers `command` (the line the program sent, without its CR) with `reply`.
  void On(const std::string& command, const std::string& reply) {
    std::lock_guard lock(mutex_);
    fixed_.push_back({command, reply});
  }
  // Answers every line that no fixed reply matched.
  void OnAny(Responder responder) {
    std::lock_guard lock(mutex_);
    any_ = std::move(responder);
  }

  // Writes bytes to the program now (paced when a baud rate is set).
  void Send(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    outgoing_.append(bytes);
  }

  // Everything the program has sent so far.
  std::string Transcript() const {
    std::lock_guard lock(mutex_);
    return transcript_;
  }
  // Waits until the transcript contains `needle`.
  bool WaitForSent(std::string_view needle,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return transcript_.find(needle) != std::string::npos; });
  }
  // True when every queued reply byte has been written to the program.
  bool Idle() const {
    std::lock_guard lock(mutex_);
    return outgoing_.empty();
  }
  bool WaitUntilIdle(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return outgoing_.empty(); });
  }

 private:
  struct Fixed {
    std::string command, reply;
  };

  void Run() {
    using clock = std::chrono::steady_clock;
    auto next_byte_time = clock::now();
    bool was_idle = true;  // nothing was queued at the last pass
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      poll(&p, 1, 2);
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      std::unique_lock lock(mutex_);
      if (n > 0) {
        transcript_.append(buf, static_cast<size_t>(n));
        for (ssize_t i = 0; i < n; ++i) {
          // An interrupt makes the server's terminal driver throw away the output it still
          // holds, as a real one does (unless noflsh is set).
          if (buf[i] == '\x03' && flush_on_interrupt_) outgoing_.clear();
          if (buf[i] == '\r') {
            HandleLine(current_);
            current_.clear();
          } else {
            current_.push_back(buf[i]);
          }
        }
        changed_.notify_all();
      }
      // Deliver queued reply bytes, paced when a rate is set.
      if (!outgoing_.empty()) {
        size_t take = outgoing_.size();
        if (baud_ > 0) {
          auto now = clock::now();
          // An idle line earns no burst credit; a busy one keeps its schedule across passes.
          if (was_idle && next_byte_time < now) next_byte_time = now;
          auto per_byte = std::chrono::nanoseconds(10'000'000'000LL / baud_);
          take = 0;
          while (take < outgoing_.size() && next_byte_time <= now) {
            ++take;
            next_byte_time += per_byte;
          }
        }
        if (take > 0) {
          ssize_t w = write(master_, outgoing_.data(), take);
          if (w > 0) outgoing_.erase(0, static_cast<size_t>(w));
          if (baud_ > 0 && w >= 0 && static_cast<size_t>(w) < take) {
            next_byte_time = clock::now();
          }
          changed_.notify_all();
        }
      }
      was_idle = outgoing_.empty();
    }
  }

  void HandleLine(const std::string& line) {
    for (const auto& f : fixed_) {
      if (f.command == line) {
        outgoing_.append(f.reply);
        return;
      }
    }
    if (any_) outgoing_.append(any_(line));
  }

  int master_ = -1;
  int keep_slave_ = -1;
  std::string slave_path_;
  std::atomic<bool> stop_{false};
  std::atomic<int> baud_{0};
  std::atomic<bool> flush_on_interrupt_{true};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Fixed> fixed_;
  Responder any_;
  std::string outgoing_;
  std::string transcript_;
  std::string current_;
  std::thread thread_;
};

// What the real bash of the server sends back for a command with echo off: the
// bracketed-paste-off sequence on its own line, the output, then the next prompt.
inline std::string BashReply(std::string_view output, std::string_view cwd = "~") {
  std::string r = "\x1b[?2004l\r";
  r += output;
  r += "\x1b[?2004hpi@raspberrypi:";
  r += cwd;
  r += " $ ";
  return r;
}

}  // namespace vni::test
