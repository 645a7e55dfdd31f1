// Why a serial device may not be opened, in words that help: who owns it, its mode, and
// what would let this user open it (joining the group that may read and write it, a new
// login after joining, or nothing short of root). For the POSIX serial device only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vni {

// Who asks for the device: the ids the kernel checks the access with (the file system
// ones) and the groups the user belongs to in the group database, which a login started
// before the user joined a group does not have yet.
struct DeviceCaller {
  uid_t uid = 0;
  std::vector<gid_t> groups;     // of this process: its file system group and the others
  std::vector<gid_t> member_of;  // in the group database (takes effect at the next login)
};

// The names of users and groups; a number where the database has none.
struct IdNames {
  std::function<std::string(uid_t)> user;
  std::function<std::string(gid_t)> group;
};

// The reason for a refused open of a device with the status `st`, as the operator reads
// it after "could not be opened:", e.g. "permission denied (root:dialout, mode 0660: join
// the dialout group)". Short enough for a row of its own with common names.
std::string PermissionDeniedReason(const struct stat& st, const DeviceCaller& caller,
                                   const IdNames& names);

// The same for the device at `path`, as this process and its user stand now.
std::string PermissionDeniedReason(const std::string& path);

}  // namespace vni
