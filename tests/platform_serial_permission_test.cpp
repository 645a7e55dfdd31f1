// The reason given for a serial device that may not be opened: who owns it, its mode, and
// the advice that would help this user (the group to join only where that group may read
// and write the device), first from chosen status data, then from a real file whose owner
// and mode are set and opened as an ordinary user.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/serial_device.h"
#include "platform/serial_permission.h"

namespace vni {
namespace {

constexpr uid_t kRoot = 0;
constexpr uid_t kPi = 1000;
constexpr uid_t kOperator = 1001;
constexpr gid_t kRootGroup = 0;
constexpr gid_t kTty = 5;
constexpr gid_t kUucp = 10;
constexpr gid_t kDialout = 20;
constexpr gid_t kPiGroup = 1000;
constexpr gid_t kOperatorGroup = 1001;

IdNames Names() {
  static const std::map<unsigned, std::string> users = {
      {kRoot, "root"}, {kPi, "pi"}, {kOperator, "operator"}};
  static const std::map<unsigned, std::string> groups = {
      {kRootGroup, "root"},  {kTty, "tty"},    {kUucp, "uucp"},
      {kDialout, "dialout"}, {kPiGroup, "pi"}, {kOperatorGroup, "operator"}};
  return {[](uid_t id) { return users.at(id); }, [](gid_t id) { return groups.at(id); }};
}

// A character device as stat gives it: the file type's bits stand beside the mode's.
struct stat Device(uid_t owner, gid_t group, mode_t mode) {
  struct stat st {};
  st.st_mode = S_IFCHR | mode;
  st.st_uid = owner;
  st.st_gid = group;
  return st;
}

const DeviceCaller kOperatorAlone{kOperator, {kOperatorGroup}, {kOperatorGroup}};

TEST(PermissionDeniedReason, SaysWhoOwnsTheDeviceAndWhatWouldHelp) {
  struct Case {
    const char* what;
    struct stat device;
    DeviceCaller caller;
    const char* reason;
  } cases[] = {
      {"the usual UART or USB adapter", Device(kRoot, kDialout, 0660), kOperatorAlone,
       "permission denied (root:dialout, mode 0660: join the dialout group)"},
      {"a distribution whose serial group is uucp", Device(kRoot, kUucp, 0660), kOperatorAlone,
       "permission denied (root:uucp, mode 0660: join the uucp group)"},
      {"root's alone: no group helps", Device(kRoot, kRootGroup, 0600), kOperatorAlone,
       "permission denied (root:root, mode 0600: only root may open it)"},
      {"dialout's, but its group may not read or write", Device(kRoot, kDialout, 0600),
       kOperatorAlone, "permission denied (root:dialout, mode 0600: only root may open it)"},
      {"a terminal's group may write but not read", Device(kRoot, kTty, 0620), kOperatorAlone,
       "permission denied (root:tty, mode 0620: only root may open it)"},
      {"joined dialout after this login began",
       Device(kRoot, kDialout, 0660),
       {kOperator, {kOperatorGroup}, {kOperatorGroup, kDialout}},
       "permission denied (root:dialout, mode 0660: you joined dialout: log in again)"},
      {"another user's device", Device(kPi, kPiGroup, 0600), kOperatorAlone,
       "permission denied (pi:pi, mode 0600: only pi or root may open it)"},
      {"another user's, open to its group", Device(kPi, kPiGroup, 0660), kOperatorAlone,
       "permission denied (pi:pi, mode 0660: join the pi group)"},
      {"the caller's own, without read and write",
       Device(kOperator, kDialout, 0060),
       {kOperator, {kOperatorGroup, kDialout}, {kOperatorGroup, kDialout}},
       "permission denied (operator:dialout, mode 0060: chmod u+rw lets you open it)"},
      {"a member of its group, the mode allows",
       Device(kRoot, kDialout, 0660),
       {kOperator, {kOperatorGroup, kDialout}, {kOperatorGroup, kDialout}},
       "permission denied by an ACL or security policy (root:dialout, mode 0660)"},
      {"open to all, the mode allows", Device(kRoot, kRootGroup, 0666), kOperatorAlone,
       "permission denied by an ACL or security policy (root:root, mode 0666)"},
      {"root, whom the mode does not bind",
       Device(kRoot, kRootGroup, 0000),
       {kRoot, {kRootGroup}, {kRootGroup}},
       "permission denied by an ACL or security policy (root:root, mode 0000)"},
  };
  for (const Case& c : cases) {
    const std::string reason = PermissionDeniedReason(c.device, c.caller, Names());
    EXPECT_EQ(reason, c.reason) << c.what;
    // It stands on a row of its own after two spaces and before a full stop.
    EXPECT_LE(reason.size(), 77u) << c.what;
  }
}

// As root: a file with the owner and mode of each case, opened as the serial device by an
// ordinary user (the file system ids are this thread's, and their change drops its file
// capabilities until they are set back).
TEST(PermissionDeniedReason, AnOpenRefusedAsAnOrdinaryUserSaysWhoMayOpenTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file its owner and to act as another";
  const group* dialout = getgrnam("dialout");
  ASSERT_NE(dialout, nullptr) << "no dialout group on this machine";
  const gid_t dialout_gid = dialout->gr_gid;
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("vni-permission-" + std::to_string(getpid()));
  std::ofstream(file) << "";
  struct Case {
    gid_t group;
    mode_t mode;
    const char* reason;
  } cases[] = {
      {dialout_gid, 0660, "permission denied (root:dialout, mode 0660: join the dialout group)"},
      {0, 0600, "permission denied (root:root, mode 0600: only root may open it)"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chown(file.c_str(), 0, c.group), 0);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    // nobody, in nogroup and the supplementary groups of this process (root's).
    setfsgid(65534);
    setfsuid(65534);
    DeviceOpenFailure failure;
    const auto device = SerialDevice::Open(file.string(), LineParams{}, &failure);
    setfsuid(0);
    setfsgid(0);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(failure.problem, OpenProblem::kPermission) << failure.reason;
    EXPECT_EQ(failure.reason, c.reason);
  }
  std::filesystem::remove(file);
}

TEST(PermissionDeniedReason, ADeviceBehindAClosedDirectorySaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vni-permission-dir-" + std::to_string(getpid()));
  std::filesystem::create_directory(dir);
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  const std::filesystem::path file = dir / "ttyUSB0";
  std::ofstream(file) << "";
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  setfsuid(65534);
  DeviceOpenFailure failure;
  const auto device = SerialDevice::Open(file.string(), LineParams{}, &failure);
  setfsuid(0);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(failure.problem, OpenProblem::kPermission) << failure.reason;
  EXPECT_EQ(failure.reason, "permission denied (a directory on its path is closed to you)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vni
