#include "platform/errors.h"

#include <cerrno>

namespace vni {

int ErrorFromErrno(int errno_value, bool parent_missing) {
  switch (errno_value) {
    case ENOENT:
      return parent_missing ? err::kPathNotFound : err::kFileNotFound;
    case ENOTDIR:
      return err::kPathNotFound;
    case EMFILE:
    case ENFILE:
      return err::kTooManyFiles;
    case EACCES:
    case EPERM:
    case EROFS:
      return err::kPermissionDenied;
    case ENODEV:
    case ENXIO:
      return err::kDeviceUnavailable;
    case EIO:
      return err::kDiskMediaError;
    case ENOSPC:
#ifdef EDQUOT  // not in the Windows C runtime
    case EDQUOT:
#endif
    case EFBIG:  // a file-size limit is a full disk to the operator
      return err::kDiskFull;
    case EISDIR:
      return err::kPathAccessError;
    default:
      return err::kDeviceIo;
  }
}

}  // namespace vni
