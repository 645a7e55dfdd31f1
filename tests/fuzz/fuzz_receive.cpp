// Fuzzes the receive capture: the real ReceiveProgram lists a scripted server that holds
// PART1.NC, the operator types that name, and the input is what the server's shell
// answers to the "cat" command. The first byte chooses the circumstances: whether the
// shell's paste-off line comes first and its prompt last, and whether C:\PROGRAMS already
// holds an old PART1.NC. Whatever arrives, the receive must end (a key stops a transfer
// whose end never comes), C:\PROGRAMS must hold the old program or a complete new one and
// nothing else, the new one made of non-empty lines that arrived, each with CR LF, and the
// staging file must be gone unless a handler ended the program.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "transfer/receive.h"

using namespace vni;
using namespace vni::fuzz;

namespace {

constexpr std::string_view kName = "PART1.NC";
constexpr std::string_view kOld = "O0001 (OLD)\r\nM30\r\n";

[[noreturn]] void Broken(const char* rule, Session& session, std::string_view detail) {
  std::string what = std::string(rule) + ": \"" + std::string(detail) + "\"";
  Fail(what.c_str(), session.screen().Text(), ScriptedServer::Get().Sent());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Initialize(50);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const bool paste_off_first = (flags & 1) != 0;
  const bool prompt_last = (flags & 2) != 0;
  const bool old_present = (flags & 4) != 0;
  const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string reply = (paste_off_first ? "\x1b[?2004l\r" : "") + content;
  if (prompt_last) reply += kPrompt;

  Places::Get().Clean();
  const auto programs = Places::Get().Programs();
  if (old_present) Places::Write(programs / kName, kOld);
  ScriptedServer::Get().Reset([&reply](const std::string& line) -> std::string {
    if (line == "ls -1") return BashReply("PART1.NC\r\n", "/share");
    if (line == "cd /share") return BashReply("", "/share");
    if (line == "cat /share/PART1.NC") return reply;
    return BashReply("");
  });

  Session session;
  const int status = session.Run(
      [](Program& program) {
        program.line.OpenLine(program.settings.PortSpec);
        ReceiveProgram(program);
      },
      [&](Session& s) {
        if (!s.WaitForText("File to receive: ", 5s)) {
          Fail("no name field", s.screen().Text(), ScriptedServer::Get().Sent());
        }
        s.screen().Type("PART1.NC\r");
        if (old_present) {
          if (!s.WaitForText("overwrite?(Y/N)", 5s)) {
            Fail("no overwrite question", s.screen().Text(), ScriptedServer::Get().Sent());
          }
          s.screen().Type("y");
        }
        // The transfer ends at the server's prompt; when none comes a key stops it (and a
        // handler's message waits for a key too).
        for (int i = 0; i < 5 && !s.WaitDone(100ms); ++i) s.screen().PushKey("\x1b");
      });

  const std::string screen = session.screen().Text();
  const bool copied = screen.find("PART1.NC copied to C:\\PROGRAMS\\PART1.NC") != std::string::npos;
  const std::vector<std::string> names = Places::Names(programs);
  const std::vector<std::string> only_program = {std::string(kName)};

  if (status == -1) {
    // The receive returned: the staging file has been removed.
    if (Places::Names(Places::Get().Work()) != std::vector<std::string>{"finames.txt"}) {
      Broken("the working directory keeps more than the listing", session, screen);
    }
  } else if (status != 1) {
    Broken("the receive ended the program with an unexpected status", session,
           std::to_string(status));
  }

  if (!copied) {
    // Nothing installed: the old program, or none, exactly as before.
    if (old_present) {
      if (names != only_program || Places::Read(programs / kName) != kOld) {
        Broken("the old program was changed", session, Places::Read(programs / kName));
      }
    } else if (!names.empty()) {
      Broken("a program appeared without being copied", session, names.front());
    }
    return 0;
  }

  if (names != only_program) Broken("C:\\PROGRAMS holds other files", session, names.back());
  const std::string got = Places::Read(programs / kName);
  std::vector<std::string_view> lines;
  if (!SplitCrLfLines(got, lines)) Broken("a line without its CR LF", session, got);
  for (const std::string_view line : lines) {
    if (line.empty()) Broken("an empty line", session, got);
    if (line.find("?2004l") != std::string_view::npos) Broken("the paste-off line", session, line);
    if (content.find(line) == std::string::npos) Broken("a line that never arrived", session, line);
  }
  const std::string count = "(" + std::to_string(lines.size()) + " lines)";
  if (screen.find(count) == std::string::npos)
    Broken("the line count shown is wrong", session, count);
  return 0;
}
