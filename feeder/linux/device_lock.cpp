#include "feeder/linux/device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

// The characters of a name that may stand in a file's name: letters,
// digits, '.', '_' and '-'.
std::string FileNameSafe(const char* text, std::size_t length) {
  std::string name;
  for (std::size_t i = 0; i < length && text[i] != '\0' && text[i] != '\n'; ++i) {
    const char c = text[i];
    const bool safe =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-';
    if (safe) name += c;
  }
  return name;
}

// The id systemd and D-Bus give the installation, the same from boot to
// boot; the host name where there is none (a minimal container).
std::string MachineName() {
  char text[256] = {};
  const UniqueFd file(open("/etc/machine-id", O_RDONLY | O_CLOEXEC));
  const ssize_t length = file.IsOpen() ? read(file.Get(), text, sizeof text - 1) : -1;
  std::string name = length > 0 ? FileNameSafe(text, static_cast<std::size_t>(length)) : "";
  if (!name.empty() || gethostname(text, sizeof text - 1) != 0) return name;
  return FileNameSafe(text, sizeof text - 1);
}

}  // namespace

std::string MachineLockPrefix() {
  const std::string machine = MachineName();
  return machine.empty() ? "stickbridge" : "stickbridge-" + machine;
}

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
