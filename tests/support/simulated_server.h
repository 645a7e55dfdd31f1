// The simulated server of tools/pisim for conversation tests that talk to a real bash: a
// pisim process on a directory of its own, whose pty the program opens as COM1, with the
// server's directories, the bytes the program sent (wire.tx) and the log of sudo calls at
// hand. A server that cannot start (no pisim, no bubblewrap) fails the test that needs it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vni::test {

class SimulatedServer {
 public:
  // `options` are pisim's (--unpaced, --baud 9600, --root, --prompt-style title, ...).
  explicit SimulatedServer(const std::vector<std::string>& options = {"--unpaced"}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vni-pisim-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    const std::string pisim = VNI_PISIM;
    if (access(pisim.c_str(), X_OK) != 0) return;
    std::vector<std::string> argv = {pisim, dir_.string(), "--pid", std::to_string(getpid())};
    argv.insert(argv.end(), options.begin(), options.end());
    for (size_t i = 0; i + 1 < options.size(); ++i) {
      if (options[i] == "--baud") baud_ = options[i + 1];
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // pisim's own messages go to a file, so that a test's output stays readable.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / "pisim.err").string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // In a process group of its own, so that the tear-down can end all of it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  // pisim stops on SIGTERM (and takes its shells with it); one that has not ended after
  // ten seconds is killed with its whole process group. Never waits longer than that.
  ~SimulatedServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
          kill(-pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      kill(-pid_, SIGKILL);  // whatever of its group outlived it
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SimulatedServer(const SimulatedServer&) = delete;
  SimulatedServer& operator=(const SimulatedServer&) = delete;

  // True once the shell has written its first prompt and the line is quiet; false when
  // pisim could not be started or ended before.
  bool Ready(std::chrono::seconds limit = std::chrono::seconds(30)) const {
    if (pid_ <= 0) return false;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(dir_ / "ready")) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) return false;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // What pisim said on stderr (why it could not start, say).
  std::string Messages() const { return Read(dir_ / "pisim.err"); }

  // Points COM1 (VNI_COM1) at the server's line.
  // vni's COM1, at the rate of the server's console (an unpaced line has none).
  void UseAsCom1() const {
    setenv("VNI_COM1", Device().c_str(), 1);
    if (baud_.empty()) {
      unsetenv("VNI_BAUD");
    } else {
      setenv("VNI_BAUD", baud_.c_str(), 1);
    }
  }
  std::string Device() const { return (dir_ / "com1").string(); }

  std::filesystem::path Share() const { return dir_ / "share"; }
  std::filesystem::path StickPrograms() const { return dir_ / "stick" / "PROGRAMS"; }
  std::filesystem::path Home() const { return dir_ / "home"; }
  // Every byte the program sent so far, raw.
  std::string Sent() const { return Read(dir_ / "wire.tx"); }
  // Every byte the server's side gave vni, in order.
  std::string Received() const { return Read(dir_ / "wire.rx"); }
  // One line per sudo call: "sudo ARGS<TAB>[cwd DIR, exit N]".
  std::string SudoLog() const { return Read(dir_ / "log"); }

  // The USB stick goes in or comes out; the next lsblk sees it.
  void Plug() const { Signal(SIGUSR1); }
  void Unplug() const { Signal(SIGUSR2); }

  static std::string Read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Write(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
  }

 private:
  void Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string baud_;  // the rate of the line (--baud), empty when pisim has its default or none
};

}  // namespace vni::test
