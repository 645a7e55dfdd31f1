// One attempt of a receive: the command that prints the program with its sum and size in
// front, the reading of its reply into the staging file, and the check.
#pragma once

#include <string>

#include "platform/files.h"
#include "source/program.h"
#include "transfer/progress.h"

namespace vni {

enum class Fetch { kComplete, kCheckFailed, kStopped, kRefused, kNoAnswer };

struct FetchResult {
  Fetch outcome = Fetch::kNoAnswer;
  std::string reply;  // the server's words, for a refusal
  long lines = 0;
  bool checked = false;
  bool raw = false;  // the program came in the eight-bit form
};

// One attempt: one command that gives the program's sum and then the program (plain or
// packed), taken into the staging file and checked. Any key stops it: the server's
// command is interrupted too.
FetchResult FetchOnce(Program& program, const std::string& path, TextWriter& staging,
                      StatusRow& status);

}  // namespace vni
