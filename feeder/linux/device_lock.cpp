#include "feeder/linux/device_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/linux/errno_error.h"

namespace stickbridge {

namespace {

// What the user can do about a lock file that could not be made.
std::string LockRemedy(int code, const std::string& folder) {
  switch (code) {
    case EACCES:
    case EPERM:
    case EROFS:
      return "the device locks live in " + folder + ", which this user must be able to write";
    case ELOOP:
    case EISDIR:
    case ENXIO:
      return "something else stands in the lock's place: remove it";
    case ENOSPC:
    case EDQUOT:
      return "free some space where " + folder + " lives";
    default:
      return {};
  }
}

}  // namespace

UniqueFd TakeDeviceLock(const std::string& folder, const std::string& prefix, int deviceId, SystemError& error) {
  const std::string path = folder + "/" + prefix + "-joystick-" + std::to_string(deviceId) + ".lock";
  UniqueFd lock(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!lock.IsOpen()) {
    error = ErrnoError("open", path);
    error.remedy = LockRemedy(static_cast<int>(error.code), folder);
    return lock;
  }
  if (flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) error = ErrnoError("flock", path);
    lock.Reset();
  }
  return lock;
}

}  // namespace stickbridge
