// A small program for the terminal tests: it draws a few cells through the Console and
// the terminal backend (glyphs of bytes above 127 and below 32, bright white, black on
// light grey, blinking) and shows the value of every key it reads. "q" ends it with 0;
// a break signal ends it with 3. It ends by restoring the terminal as vni does.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "console/console.h"
#include "platform/errors.h"
#include "platform/terminal.h"
#include "platform/wait.h"

namespace {

class ProbeErrors : public vni::ErrorSink {
 public:
  void Raise(int, vni::Place) override {}
  void SetPolicy(vni::ErrorPolicy) override {}
  vni::ErrorPolicy Policy() const override { return vni::ErrorPolicy::IgnoreAndContinue; }
  void ClearError() override {}
  void SetReceiveFileStage(int) override {}
  void SetHandlerPath(const std::string&) override {}
};

void Draw(vni::Console& console) {
  console.ClearScreen();
  console.MoveTo(1, 1);
  console.WriteText("vni term probe pid ");
  console.WriteNumber(static_cast<long>(getpid()));
  console.MoveTo(2, 1);
  console.WriteText("high:\x82\xB0\xDB\xC9\xCD\xBB low:\x01\x03\x0D\x0A\x1B\x7F end");
  console.MoveTo(3, 1);
  console.SetColours(15, 0);
  console.WriteText("bright white");
  console.MoveTo(4, 1);
  console.SetColours(0, 15);
  console.WriteText("black on grey");
  console.MoveTo(5, 1);
  console.SetColours(20, 1);
  console.WriteText("blinking red on blue");
  console.SetColours(7, 0);
  console.MoveTo(25, 1);
  console.WriteText("bottom row");
  console.MoveTo(25, 80);
  console.WriteText("|");
}

int Run(vni::Console& console) {
  Draw(console);
  long count = 0;
  for (;;) {
    console.WaitForKey();
    const std::string key = console.ReadKey();
    ++count;
    console.MoveTo(12, 1);
    console.WriteText("key #");
    console.WriteNumber(count);
    console.WriteText(":");
    for (char c : key) console.WriteNumber(static_cast<unsigned char>(c));
    console.WriteText("        ");
    if (key == "q") {
      console.MoveTo(20, 1);
      console.WriteText("bye");
      return 0;
    }
  }
}

}  // namespace

int main() {
  std::string reason;
  std::unique_ptr<vni::TerminalBackend> terminal = vni::TerminalBackend::Open(&reason);
  if (!terminal) {
    std::fprintf(stderr, "term_probe: %s\n", reason.c_str());
    return 2;
  }
  vni::Waiter waiter;
  ProbeErrors errors;
  int status = 0;
  {
    vni::Console console(*terminal, errors, waiter);
    try {
      status = Run(console);
    } catch (const vni::ProgramEnd& end) {
      status = end.exit_status;
    }
    console.Present();
    terminal->Restore(console.screen().Cells());
  }
  return status;
}
