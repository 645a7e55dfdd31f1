// A whole program for conversation tests: a headless console whose keys the test pushes,
// a serial line on a PtyPeer, the error dispatcher, and the program state, run on a
// thread of its own so that the test can watch the screen and answer as an operator.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "console/console.h"
#include "console/headless.h"
#include "link/serial_line.h"
#include "platform/errors.h"
#include "platform/wait.h"
#include "shell/error_policy.h"
#include "source/program.h"
#include "support/pty_peer.h"

namespace vni::test {

// A fresh temporary directory, removed at the end of the test. The test's working
// directory and drive C: (VNI_DRIVE_C) point into it, so C:\PROGRAMS is <dir>/c/PROGRAMS.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vni-test-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ProgramHarness {
 public:
  ProgramHarness()
      : backend_(&waiter_),
        console_(backend_, errors_, waiter_),
        line_(errors_, waiter_),
        program_{console_, line_, errors_} {
    errors_.Attach(console_, line_);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(dir_.path() / "work");
    std::filesystem::create_directories(dir_.path() / "c" / "PROGRAMS");
    std::filesystem::current_path(dir_.path() / "work");
    setenv("VNI_DRIVE_C", (dir_.path() / "c").c_str(), 1);
  }
  ~ProgramHarness() {
    if (thread_.joinable()) {
      // A test that failed may leave the program waiting; end it with a break. One that
      // does not end within a minute never will: say so and stop, rather than hang.
      RequestBreak();
      waiter_.Notify();
      if (done_future_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "the program under test did not end within 60 s of a break\n");
        std::abort();
      }
      thread_.join();
    }
    ClearBreak();
    std::filesystem::current_path(old_cwd_);
  }

  // Runs `body` on the program thread; ProgramEnd ends it with its status.
  void Start(std::function<void(Program&)> body) {
    thread_ = std::thread([this, body = std::move(body)] {
      try {
        body(program_);
        status_ = -1;  // returned without ending the program
      } catch (const ProgramEnd& end) {
        status_ = end.exit_status;
      }
      line_.CloseLine();
      console_.Present();
      done_.set_value();
    });
  }
  // Runs `body` on the calling thread (for bodies that need no operator).
  int RunHere(const std::function<void(Program&)>& body) {
    try {
      body(program_);
      status_ = -1;
    } catch (const ProgramEnd& end) {
      status_ = end.exit_status;
    }
    console_.Present();
    return status_;
  }

  // Waits for the program thread; false if it is still running after `timeout`.
  bool Join(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (!thread_.joinable()) return true;
    if (done_future_.wait_for(timeout) != std::future_status::ready) return false;
    thread_.join();
    return true;
  }
  // -1 when the body returned, else the ProgramEnd status.
  int status() const { return status_; }

  PtyPeer& peer() { return peer_; }
  HeadlessBackend& screen() { return backend_; }
  Console& console() { return console_; }
  SerialLine& line() { return line_; }
  ErrorState& errors() { return errors_; }
  Program& program() { return program_; }
  Waiter& waiter() { return waiter_; }
  // <tmp>/c/PROGRAMS and <tmp>/work.
  std::filesystem::path ProgramsDir() const { return dir_.path() / "c" / "PROGRAMS"; }
  std::filesystem::path WorkDir() const { return dir_.path() / "work"; }
  const std::filesystem::path& Root() const { return dir_.path(); }

 private:
  TempDir dir_;
  PtyPeer peer_;  // sets VNI_COM1 before the line is ever opened
  Waiter waiter_;
  HeadlessBackend backend_;
  ErrorState errors_;
  Console console_;
  SerialLine line_;
  Program program_;
  std::thread thread_;
  std::promise<void> done_;
  std::future<void> done_future_ = done_.get_future();
  int status_ = -2;
  std::filesystem::path old_cwd_;
};

}  // namespace vni::test
