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

}  // namespace stickbridge
