#include "serial/linux/port_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/linux/unique_fd.h"
#include "serial/linux/serial_device.h"

namespace stickbridge {

namespace {

bool IsNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// The names in an open directory, read straight into a buffer of our own:
// opendir would allocate tens of KiB for each of the thousands of folders
// a scan goes through.
class DirectoryNames {
 public:
  explicit DirectoryNames(int folder) : folder_(folder) {}
  // The next entry's name, or nullptr at the end.
  const char* Next() {
    if (at_ >= filled_) {
      const ssize_t read = folder_ >= 0 ? getdents64(folder_, buffer_, sizeof buffer_) : -1;
      if (read <= 0) return nullptr;
      filled_ = static_cast<std::size_t>(read);
      at_ = 0;
    }
    const auto* entry = reinterpret_cast<const dirent64*>(buffer_ + at_);
    at_ += entry->d_reclen;
    return entry->d_name;
  }

 private:
  int folder_;
  alignas(dirent64) char buffer_[4096];
  std::size_t filled_ = 0;
  std::size_t at_ = 0;
};

// Reads a small file of /proc below folder into text, cut to its size; the
// length read, or -1.
ssize_t ReadProcFile(int folder, const char* path, char* text, std::size_t size) {
  const UniqueFd file(openat(folder, path, O_RDONLY | O_CLOEXEC));
  if (!file.IsOpen()) return -1;
  const ssize_t length = read(file.Get(), text, size - 1);
  text[length > 0 ? length : 0] = '\0';
  return length;
}

// The number after "key:" on a line of a /proc fdinfo file; -1 without one.
long long FdinfoField(const char* fdinfo, const char* key) {
  const std::size_t keyLength = std::strlen(key);
  for (const char* line = fdinfo; *line != '\0';) {
    if (std::strncmp(line, key, keyLength) == 0 && line[keyLength] == ':')
      return std::strtoll(line + keyLength + 1, nullptr, 10);
    const char* end = std::strchr(line, '\n');
    if (end == nullptr) break;
    line = end + 1;
  }
  return -1;
}

// The file system (major:minor of its superblock) of mount mountId in a
// process's mountinfo, whose lines begin "ID PARENT MAJOR:MINOR ". Read
// character by character, so that no line's length matters.
bool MountedFileSystem(int processFolder, long long mountId, dev_t& fileSystem) {
  const UniqueFd file(openat(processFolder, "mountinfo", O_RDONLY | O_CLOEXEC));
  if (!file.IsOpen()) return false;
  // The field of the line being read: 0 id, 1 parent, 2 major, 3 minor, 4 the rest.
  int field = 0;
  unsigned long long values[4] = {};
  char chunk[4096];
  for (ssize_t length; (length = read(file.Get(), chunk, sizeof chunk)) > 0;) {
    for (ssize_t i = 0; i < length; ++i) {
      const char c = chunk[i];
      if (c == '\n') {
        field = 0;
        values[0] = values[1] = values[2] = values[3] = 0;
      } else if (field < 4 && c >= '0' && c <= '9') {
        values[field] = values[field] * 10 + static_cast<unsigned>(c - '0');
      } else if (field < 4 && (c == ' ' || c == ':')) {
        if (++field == 4 && values[0] == static_cast<unsigned long long>(mountId)) {
          fileSystem = makedev(values[2], values[3]);
          return true;
        }
      }
    }
  }
  return false;
}

// The port's device node as other processes' descriptors show it: the
// text of its /proc/PID/fd link, and the node's file system and inode.
struct PortNode {
  char path[PATH_MAX];
  std::size_t pathLength;
  dev_t fileSystem;
  ino_t inode;
};

// Whether descriptor fdName of a process is open on the port's node. The
// link text is compared first: readlink reads what the kernel keeps of the
// open file and never reaches its file system, which may be a server that
// no longer answers. The same text can name another file in another mount
// namespace (each container's /dev/pts/3), so the descriptor's mount and
// inode, which /proc keeps too, must be the node's as well.
bool IsOpenOnNode(int processFolder, int descriptors, const char* fdName, const PortNode& node) {
  char link[PATH_MAX];
  const ssize_t length = readlinkat(descriptors, fdName, link, sizeof link);
  if (length < 0 || static_cast<std::size_t>(length) != node.pathLength ||
      std::memcmp(link, node.path, node.pathLength) != 0) {
    return false;
  }
  char infoPath[32];
  std::snprintf(infoPath, sizeof infoPath, "fdinfo/%s", fdName);
  char fdinfo[1024];
  if (ReadProcFile(processFolder, infoPath, fdinfo, sizeof fdinfo) <= 0) return false;
  const long long inode = FdinfoField(fdinfo, "ino");
  if (inode >= 0 && static_cast<ino_t>(inode) != node.inode) return false;
  dev_t fileSystem = 0;
  return MountedFileSystem(processFolder, FdinfoField(fdinfo, "mnt_id"), fileSystem) && fileSystem == node.fileSystem;
}

bool HasOpen(int processFolder, const PortNode& node) {
  const UniqueFd descriptors(openat(processFolder, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!descriptors.IsOpen()) return false;
  DirectoryNames names(descriptors.Get());
  for (const char* name; (name = names.Next()) != nullptr;) {
    if (IsNumber(name) && IsOpenOnNode(processFolder, descriptors.Get(), name, node)) return true;
  }
  return false;
}

// Any user who can open the port chooses the name their process has, so it
// may hold escape sequences; control characters never reach the terminal.
std::string CommandName(int processFolder) {
  char comm[64];
  const ssize_t length = ReadProcFile(processFolder, "comm", comm, sizeof comm);
  if (length <= 0) return "?";
  std::string name(comm, static_cast<std::size_t>(comm[length - 1] == '\n' ? length - 1 : length));
  MaskControlCharacters(name);
  return name.empty() ? "?" : name;
}

bool IsAcmDevice(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return path.compare(slash == std::string::npos ? 0 : slash + 1, 6, "ttyACM") == 0;
}

// The group that may open the device, "dialout" on Debian and most others.
std::string DeviceGroup(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) == 0) {
    if (const group* owner = getgrgid(status.st_gid); owner != nullptr && status.st_gid != 0) return owner->gr_name;
  }
  return "dialout";
}

}  // namespace

std::vector<PortHolder> FindOtherHolders(const std::string& path, const std::string& procRoot) {
  std::vector<PortHolder> holders;
  PortNode node;
  struct stat target;
  if (realpath(path.c_str(), node.path) == nullptr || stat(node.path, &target) != 0 || !S_ISCHR(target.st_mode)) {
    return holders;
  }
  node.pathLength = std::strlen(node.path);
  node.fileSystem = target.st_dev;
  node.inode = target.st_ino;
  const UniqueFd processes(open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const long self = getpid();
  DirectoryNames names(processes.Get());
  for (const char* name; (name = names.Next()) != nullptr;) {
    if (!IsNumber(name) || std::strtol(name, nullptr, 10) == self) continue;
    const UniqueFd process(openat(processes.Get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (process.IsOpen() && HasOpen(process.Get(), node)) {
      holders.push_back({static_cast<pid_t>(std::strtol(name, nullptr, 10)), CommandName(process.Get())});
    }
  }
  return holders;
}

std::string DescribeHolders(const std::vector<PortHolder>& holders) {
  std::string text;
  for (const PortHolder& holder : holders) {
    if (!text.empty()) text += ", ";
    text += "process " + std::to_string(holder.pid) + " (" + holder.name + ")";
  }
  return text;
}

std::string PortOpenRemedy(const std::string& path, int code) {
  switch (code) {
    case ENOENT:
      return "stickbridge --list-ports lists the serial ports there are";
    case EACCES:
    case EPERM: {
      // A user's systemd manager outlives a logout and keeps the groups it
      // started with, and so does every service it starts.
      const std::string group = DeviceGroup(path);
      return "the port is for the group " + group + ": sudo usermod -aG " + group +
             " \"$USER\", then reboot, or `loginctl terminate-user $USER`";
    }
    case EBUSY:
    case EWOULDBLOCK: {
      const std::vector<PortHolder> holders = FindOtherHolders(path);
      if (!holders.empty()) return "another program has the port: " + DescribeHolders(holders);
      if (IsAcmDevice(path)) return "another program has the port, often ModemManager probing a new ttyACM device";
      return "another program has the port";
    }
    default:
      return {};
  }
}

std::string SharedPortNotice(const std::string& path) {
  const std::vector<PortHolder> holders = FindOtherHolders(path);
  if (holders.empty()) return {};
  return path + " is open in " + DescribeHolders(holders) + " too: it may take the controller's replies";
}

std::string HeldDeviceNotices::LeftTo(const std::string& path, const std::vector<PortHolder>& holders) {
  const std::string by = holders.empty() ? "another program" : DescribeHolders(holders);
  if (path == device_ && by == by_) return {};
  device_ = path;
  by_ = by;
  return path + " is open in " + by + " too: waiting until it is let go";
}

std::string HeldDeviceNotices::Taken(const std::string& path) {
  std::string notice;
  if (!device_.empty() && device_ == path) notice = path + " is no longer open in " + by_ + ": taking it again";
  device_.clear();
  by_.clear();
  return notice;
}

}  // namespace stickbridge
