// The words for a serial device that may not be opened: see serial_permission.h.
#include "platform/serial_permission.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace vni {

namespace {

bool Holds(const std::vector<gid_t>& groups, gid_t group) {
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The database's buffers are sized by the entry: a large enough one for any real entry.
constexpr size_t kEntryBuffer = 16384;

std::string UserName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(kEntryBuffer);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return entry.pw_name;
  }
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(kEntryBuffer);
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return entry.gr_name;
  }
  return std::to_string(gid);
}

// This thread's caller as the kernel checks a file's access: the file system ids (which
// follow the effective ones unless changed on their own), the supplementary groups, and
// the groups the user's database entry gives.
DeviceCaller CurrentCaller() {
  DeviceCaller caller;
  // An id that cannot be set leaves the file system id as it is and returns it.
  caller.uid = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
  const auto fs_gid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
  caller.groups.push_back(fs_gid);
  const int count = getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> more(static_cast<size_t>(count));
    const int got = getgroups(count, more.data());
    if (got > 0) caller.groups.insert(caller.groups.end(), more.begin(), more.begin() + got);
  }
  caller.member_of = caller.groups;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(kEntryBuffer);
  if (getpwuid_r(caller.uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    int n = 64;
    std::vector<gid_t> listed(static_cast<size_t>(n));
    if (getgrouplist(entry.pw_name, entry.pw_gid, listed.data(), &n) < 0 && n > 0) {
      listed.resize(static_cast<size_t>(n));
      if (getgrouplist(entry.pw_name, entry.pw_gid, listed.data(), &n) < 0) n = 0;
    }
    caller.member_of.insert(caller.member_of.end(), listed.begin(),
                            listed.begin() + std::max(n, 0));
  }
  return caller;
}

}  // namespace

std::string PermissionDeniedReason(const struct stat& st, const DeviceCaller& caller,
                                   const IdNames& names) {
  const std::string owner = names.user(st.st_uid);
  const std::string group = names.group(st.st_gid);
  const std::string facts = owner + ":" + group + ", mode " + Octal(st.st_mode);
  // The kernel applies one class of the mode's bits: the owner's, else the group's for a
  // member of the device's group, else the others'. Reading and writing both are needed.
  constexpr mode_t kOwnerRw = S_IRUSR | S_IWUSR;
  constexpr mode_t kGroupRw = S_IRGRP | S_IWGRP;
  constexpr mode_t kOtherRw = S_IROTH | S_IWOTH;
  const bool is_owner = caller.uid == st.st_uid;
  const bool in_group = Holds(caller.groups, st.st_gid);
  const mode_t applies = is_owner ? kOwnerRw : in_group ? kGroupRw : kOtherRw;
  // Root passes the mode's bits, and so does whom they allow: something else refused.
  if (caller.uid == 0 || (st.st_mode & applies) == applies) {
    return "permission denied by an ACL or security policy (" + facts + ")";
  }
  const std::string denied = "permission denied (" + facts + ": ";
  if (is_owner) return denied + "chmod u+rw lets you open it)";
  if (!in_group && (st.st_mode & kGroupRw) == kGroupRw) {
    // Joined in the database, but this login started before: its groups are as they were.
    if (Holds(caller.member_of, st.st_gid)) {
      return denied + "you joined " + group + ": log in again)";
    }
    return denied + "join the " + group + " group)";
  }
  if ((st.st_mode & kOwnerRw) == kOwnerRw && st.st_uid != 0) {
    return denied + "only " + owner + " or root may open it)";
  }
  return denied + "only root may open it)";
}

std::string PermissionDeniedReason(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    // The device's own status is refused only where a directory on its path is.
    if (errno == EACCES) return "permission denied (a directory on its path is closed to you)";
    return "permission denied";
  }
  return PermissionDeniedReason(st, CurrentCaller(), IdNames{UserName, GroupName});
}

}  // namespace vni
