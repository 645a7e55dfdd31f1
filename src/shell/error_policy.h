// The program-wide error policy: the dispatcher behind every failure, the three handlers
// of the transfers and the fatal stop.
#pragma once

#include <string>
#include <string_view>

#include "console/console.h"
#include "link/serial_line.h"
#include "platform/errors.h"

namespace vni {

class ErrorState : public ErrorSink {
 public:
  ErrorState() = default;
  // The handlers print on the console and use the line; attach both before the first Raise
  // that can reach a handler.
  void Attach(Console& console, SerialLine& line);

  void Raise(int number, Place place) override;
  void SetPolicy(ErrorPolicy policy) override { policy_ = policy; }
  ErrorPolicy Policy() const override { return policy_; }
  void ClearError() override;
  void SetReceiveFileStage(int stage) override { receive_file_stage_ = stage; }
  void SetHandlerPath(const std::string& dos_path) override { handler_path_ = dos_path; }
  void SetSendRestartArmed(bool armed) override { send_restart_armed_ = armed; }
  void SetRemoteCleanup(std::function<void()> cleanup) override {
    remote_cleanup_ = std::move(cleanup);
  }
  void SetLineRecovery(bool on) override { line_recovery_ = on; }
  void SetLeaving(std::function<void()> leave) override { leave_ = std::move(leave); }

  int LastError() const { return last_error_; }
  Place LastPlace() const { return last_place_; }
  bool HandlerActive() const { return handler_active_; }
  int ReceiveFileStage() const { return receive_file_stage_; }

 private:
  [[noreturn]] void FatalStop();
  [[noreturn]] void SendErrorHandler();
  [[noreturn]] void ReceiveFileErrorHandler();
  [[noreturn]] void ReceiveErrorHandler();
  // Runs the remote cleanup once, when one is set and the failure left the line working.
  void CleanUpRemote();
  // The start of every way out of the program through a handler or the fatal stop: the
  // remote cleanup, then the leaving steps of the orderly exit (SetLeaving), while the
  // line works. The last error and the handler's state are as before it afterwards.
  void LeaveServer();
  // The failure left the line usable: it is open, was not lost, and did not fail itself.
  bool LineWorks() const;
  // Closes the local files and the line, then throws ProgramEnd{status}.
  [[noreturn]] void EndProgram(int status);
  // True when `number` is a failure of the line that came of its being lost (a hang-up).
  bool LineWasLost(int number) const;
  // The two rows that say the line was lost, with its device, and what to do: from the
  // output position, the second at the same column (indented ones cover the row's rest).
  void WriteLineLost(int column);
  // before_number, the number, before_place, the place of the last error, a line end.
  void WriteNumberAndPlace(std::string_view before_number, int number,
                           std::string_view before_place);

  Console* console_ = nullptr;
  SerialLine* line_ = nullptr;
  ErrorPolicy policy_ = ErrorPolicy::IgnoreAndContinue;
  int last_error_ = 0;
  Place last_place_ = Place::kNone;
  bool handler_active_ = false;
  int receive_file_stage_ = 0;
  std::string handler_path_;
  bool send_restart_armed_ = false;
  std::function<void()> remote_cleanup_;
  std::function<void()> leave_;
  bool leaving_ = false;  // the leaving steps run (a failure in them ends nothing more)
  bool line_recovery_ = false;
};

}  // namespace vni
