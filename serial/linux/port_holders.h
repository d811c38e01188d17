#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace stickbridge {

// A process that has a device open.
struct PortHolder {
  pid_t pid;
  std::string name;  // its command name, as /proc/<pid>/comm gives it
};

// The processes other than this one that have the same device as path open,
// among those whose descriptors under procRoot this process may read.
std::vector<PortHolder> FindOtherHolders(const std::string& path, const std::string& procRoot = "/proc");

// "process 1234 (minicom), process 99 (cat)".
std::string DescribeHolders(const std::vector<PortHolder>& holders);

// What the user can do about a port that could not be opened with errno
// code; empty when nothing better than the error itself can be said.
std::string PortOpenRemedy(const std::string& path, int code);

// The warning for a port that opened but that other programs have open too,
// since they would take the controller's replies; empty when none has.
std::string SharedPortNotice(const std::string& path);

// What the tries to take back a device that came back say of the other
// programs that hold it: who they are, once for as long as the same ones
// have it (a try twice a second would otherwise fill the screen with it),
// and once more when a try takes the device after they let it go.
class HeldDeviceNotices {
 public:
  // The notice for a try that leaves path to holders; one that cannot read
  // their descriptors (another user's, without root) still knows the device
  // is held, and holders is empty. Empty when that has been said already.
  std::string LeftTo(const std::string& path, const std::vector<PortHolder>& holders);
  // The notice for a try that takes path: empty unless it was left to
  // others last; a device that came back elsewhere was not let go.
  std::string Taken(const std::string& path);

 private:
  // The device last left to others, and who they were, as said; empty once
  // a device is taken.
  std::string device_;
  std::string by_;
};

}  // namespace stickbridge
