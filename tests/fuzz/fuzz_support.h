// Support for the fuzz targets that run real procedures of the program against a scripted
// line: a pseudo-terminal pair whose slave is COM1 and whose master a thread of ours
// serves, answering each command line the program sends; a whole program (headless
// console, the real SerialLine and error dispatcher) made afresh for every input; and an
// operator that acts on what the screen shows and stops the process, as a crash that
// libFuzzer records with its input, when the program does not end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console/console.h"
#include "console/headless.h"
#include "link/serial_line.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/wait.h"
#include "shell/error_policy.h"
#include "source/program.h"
#include "support/framed_shell.h"

namespace vni::fuzz {

using namespace std::chrono_literals;

// The far end answers framed commands as the real bash does (support/framed_shell.h).
using test::AfterInterrupt;
using test::FramedWire;
using test::kBashPrompt;
using test::kBashTakes;
using test::Unframe;

// bash's reaction to a line that is not a framed command: it takes it, then its prompt.
inline std::string PlainReply() {
  return std::string(kBashTakes) + std::string(kBashPrompt);
}

// The reply to framed command `frame` whose body put `wire` on the terminal: without its
// end token (and prompt) when `ends` is false, as from a server that stops answering.
inline std::string FramedOrCut(int frame, std::string_view wire, int status, bool ends) {
  std::string reply = FramedWire(frame, wire, status);
  if (!ends)
    reply.erase(
        reply.rfind("\x1e"
                    "E"));
  return reply;
}

// The far end of COM1. One instance for the whole process: a pty pair cannot be made and
// dropped thousands of times a minute without cost, and the program closes and reopens the
// line anyway.
class ScriptedServer {
 public:
  // Gives the reply to one command line (the bytes before its CR, an interrupt included).
  using Responder = std::function<std::string(const std::string& line)>;

  static ScriptedServer& Get() {
    // Never destroyed: its thread serves until the process ends.
    static ScriptedServer* server = new ScriptedServer();
    return *server;
  }

  // Between inputs: forgets the partial line, the replies not yet delivered and what the
  // program sent, and answers with `responder` from now on.
  void Reset(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
    current_.clear();
    outgoing_.clear();
    sent_.clear();
  }
  // Every byte the program sent since the last Reset, once the pty has handed them all
  // over: nothing has been waiting in it for a few looks a millisecond apart (the kernel
  // moves written bytes to the other side a moment after the write).
  std::string Sent() const {
    for (int empty_looks = 0;;) {
      {
        std::lock_guard lock(mutex_);
        int unread = 0;
        if (ioctl(master_, FIONREAD, &unread) != 0) return sent_;
        empty_looks = unread == 0 ? empty_looks + 1 : 0;
        if (empty_looks == 3) return sent_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // True when every reply byte has gone into the pty.
  bool Delivered() const {
    std::lock_guard lock(mutex_);
    return outgoing_.empty();
  }

 private:
  ScriptedServer() {
    int slave = -1;
    char name[256] = {};
    if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) {
      std::perror("openpty");
      std::abort();
    }
    // Raw from the start, so that nothing we write is echoed back before the program has
    // opened the line (termios belongs to the terminal, not to a descriptor). Our slave
    // descriptor stays open, so the master never sees a hang-up while the program closes
    // and reopens the line.
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    keep_slave_ = slave;
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    setenv("VNI_COM1", name, 1);
    std::thread([this] { Serve(); }).detach();
  }

  void Serve() {
    for (;;) {
      bool want_out;
      {
        std::lock_guard lock(mutex_);
        want_out = !outgoing_.empty();
      }
      pollfd p{master_, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0};
      poll(&p, 1, want_out ? 1 : 5);
      char buf[4096];
      // Read and taken in one step under the lock, so that Sent never misses bytes that
      // have left the pty but are not recorded yet.
      std::lock_guard lock(mutex_);
      const ssize_t n = read(master_, buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        sent_.push_back(buf[i]);
        // An interrupt makes the server's terminal throw away the output it still holds.
        if (buf[i] == '\x03') outgoing_.clear();
        if (buf[i] == '\r') {
          if (responder_) outgoing_ += responder_(current_);
          current_.clear();
        } else {
          current_.push_back(buf[i]);
        }
      }
      if (!outgoing_.empty()) {
        const ssize_t w = write(master_, outgoing_.data(), outgoing_.size());
        if (w > 0) outgoing_.erase(0, static_cast<size_t>(w));
      }
    }
  }

  int master_ = -1;
  int keep_slave_ = -1;
  mutable std::mutex mutex_;
  Responder responder_;
  std::string current_, outgoing_, sent_;
};

// The temporary drive C: and working directory of the program, made once: <tmp>/c/PROGRAMS
// and <tmp>/work (the current directory while a FuzzSession lives; libFuzzer's own relative
// paths need the process's own in between). Removed when the process ends normally.
class Places {
 public:
  static Places& Get() {
    static Places places;
    return places;
  }
  const std::filesystem::path& Programs() const { return programs_; }
  const std::filesystem::path& Work() const { return work_; }
  // Empties both directories for the next input.
  void Clean() const {
    std::error_code ec;
    for (const auto& dir : {programs_, work_}) {
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::filesystem::remove_all(entry.path(), ec);
      }
    }
  }
  // The names in a directory, sorted.
  static std::vector<std::string> Names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string Read(const std::filesystem::path& file) {
    std::string data;
    if (FILE* f = std::fopen(file.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
      std::fclose(f);
    }
    return data;
  }
  static void Write(const std::filesystem::path& file, std::string_view data) {
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
      std::fwrite(data.data(), 1, data.size(), f);
      std::fclose(f);
    }
  }

 private:
  Places() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vni-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    root_ = tmpl;
    programs_ = root_ / "c" / "PROGRAMS";
    work_ = root_ / "work";
    std::filesystem::create_directories(programs_);
    std::filesystem::create_directories(work_);
    setenv("VNI_DRIVE_C", (root_ / "c").c_str(), 1);
  }
  ~Places() {
    std::error_code ec;
    std::filesystem::current_path(launch_, ec);
    std::filesystem::remove_all(root_, ec);
  }

 public:
  // The process's own working directory, where libFuzzer writes what it finds.
  const std::filesystem::path& Launch() const { return launch_; }

 private:
  std::filesystem::path launch_ = std::filesystem::current_path();
  std::filesystem::path root_, programs_, work_;
};

// Makes the program's pauses and grace times run `VNI_FUZZ_TIME_SCALE` (default given)
// times faster, sets up the places and the server. Call from LLVMFuzzerInitialize.
inline void Initialize(double default_scale) {
  double scale = default_scale;
  if (const char* s = std::getenv("VNI_FUZZ_TIME_SCALE")) scale = std::atof(s);
  SetTimeScaleForTesting(scale);
  Places::Get();
  ScriptedServer::Get();
}

// Stops the process with what is known, so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what, const std::string& screen,
                              const std::string& sent) {
  std::fprintf(stderr, "\n*** %s\n--- screen:\n%s\n--- sent by the program (%zu bytes):\n", what,
               screen.c_str(), sent.size());
  for (char c : sent) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 32 && b < 127) {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", b);
    }
  }
  std::fputc('\n', stderr);
  // libFuzzer writes the input into its own working directory.
  std::error_code ec;
  std::filesystem::current_path(Places::Get().Launch(), ec);
  std::abort();
}

// One whole program for one input: headless console, the real line and error dispatcher.
class FuzzSession {
 public:
  FuzzSession()
      : backend_(&waiter_),
        console_(backend_, errors_, waiter_),
        line_(errors_, waiter_),
        program_{console_, line_, errors_} {
    errors_.Attach(console_, line_);
    errors_.SetPolicy(ErrorPolicy::IgnoreAndContinue);
    std::filesystem::current_path(Places::Get().Work());
  }
  ~FuzzSession() {
    if (thread_.joinable()) thread_.join();
    ClearBreak();
    std::filesystem::current_path(old_cwd_);
  }
  FuzzSession(const FuzzSession&) = delete;
  FuzzSession& operator=(const FuzzSession&) = delete;

  // Runs `body` on the program's thread, as main would (ProgramEnd ends it), while
  // `operate` plays the operator on this thread. The program must then end within
  // `limit`; else the process stops as for a crash. Gives -1 when the body returned,
  // else the status of ProgramEnd.
  int Run(const std::function<void(Program&)>& body,
          const std::function<void(FuzzSession&)>& operate, std::chrono::milliseconds limit = 10s) {
    thread_ = std::thread([this, &body] {
      int status = -1;
      try {
        body(program_);
      } catch (const ProgramEnd& end) {
        status = end.exit_status;
      }
      line_.CloseLine();
      CloseAllLocalFiles();
      console_.Present();
      done_.set_value(status);
    });
    operate(*this);
    if (done_future_.wait_for(limit) != std::future_status::ready) {
      Fail("the program did not end", backend_.Text(), ScriptedServer::Get().Sent());
    }
    thread_.join();
    return done_future_.get();
  }

  bool Done() const { return done_future_.wait_for(0s) == std::future_status::ready; }
  // Waits until the program has ended or `timeout` has passed.
  bool WaitDone(std::chrono::milliseconds timeout) const {
    return done_future_.wait_for(timeout) == std::future_status::ready;
  }
  // Waits until `needle` is on the screen, or the program has ended, or `timeout`; true
  // for the first.
  bool WaitForText(std::string_view needle, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (backend_.WaitForText(needle, 5ms)) return true;
      if (Done()) return backend_.WaitForText(needle, 0ms);
    }
    return false;
  }

  // The same for row `row` reading `text` (trailing blanks removed).
  bool WaitForRow(int row, std::string_view text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const bool done = Done();
      if (backend_.RowTrimmed(row) == text) return true;
      if (done || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
  }

  HeadlessBackend& screen() { return backend_; }
  Program& program() { return program_; }
  ErrorState& errors() { return errors_; }

 private:
  std::filesystem::path old_cwd_ = std::filesystem::current_path();
  Waiter waiter_;
  HeadlessBackend backend_;
  ErrorState errors_;
  Console console_;
  SerialLine line_;
  Program program_;
  std::thread thread_;
  std::promise<int> done_;
  std::shared_future<int> done_future_ = done_.get_future().share();
};

// Lines of a file written with CR LF: false unless every line ends in CR LF and no CR or
// LF stands anywhere else.
inline bool SplitCrLfLines(std::string_view data, std::vector<std::string_view>& lines) {
  lines.clear();
  while (!data.empty()) {
    const size_t end = data.find_first_of("\r\n");
    if (end == std::string_view::npos || data.compare(end, 2, "\r\n") != 0) return false;
    lines.push_back(data.substr(0, end));
    data.remove_prefix(end + 2);
  }
  return true;
}

}  // namespace vni::fuzz
