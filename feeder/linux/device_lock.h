#pragma once

#include <string>

#include "base/linux/unique_fd.h"
#include "base/system_error.h"

namespace stickbridge {

// What the device locks of this machine are named after: "stickbridge-"
// and the machine's id (/etc/machine-id, else its host name). A home that
// several machines mount (over NFS, whose server keeps the locks of every
// machine at once) holds one set of locks for each of them, as each
// machine's kernel has joysticks of its own.
std::string MachineLockPrefix();

// The lock that says a joystick device is this process's: the file
// <prefix>-joystick-<deviceId>.lock in the user's lock folder
// (lock_folder.h), which no other user can make first and so keep from this
// one, opened only for the user and never through a link, and held with
// flock, which the kernel lets go of when its holder dies. Returns the lock
// held, or none: when another process holds it, or with the cause and a
// remedy in error when it cannot be made.
UniqueFd TakeDeviceLock(const std::string& folder, const std::string& prefix, int deviceId, SystemError& error);

}  // namespace stickbridge
