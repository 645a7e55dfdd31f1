#include "transfer/local_dir.h"

#include "platform/files.h"

namespace vni {

LocalDirCheck PrepareLocalDir(const std::string& LocalDir) {
  const std::string host_dir = MapDosPath(LocalDir);
  // The host path beside the DOS one: the operator who looks for the directory (or has
  // to remove what is in its way) looks for it there.
  const std::string named = LocalDir + " (" + host_dir + ")";
  std::string reason;
  switch (MakeDirectory(host_dir, reason)) {
    case DirectoryMade::kThere:
      return {true, ""};
    case DirectoryMade::kCreated:
      return {true, "Created " + named + " for the programs."};
    case DirectoryMade::kFailed:
      break;
  }
  return {false, named + " is missing and could not be created: " + reason + "."};
}

bool LocalDirReady(Program& program, std::string_view nothing_done) {
  const LocalDirCheck check = PrepareLocalDir(program.settings.LocalDir);
  if (check.ready) {
    if (!check.text.empty()) program.last.notice = check.text;
    return true;
  }
  program.last.text = std::string(nothing_done) + ": " + check.text;
  return false;
}

}  // namespace vni
