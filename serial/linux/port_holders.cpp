#include "serial/linux/port_holders.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace stickbridge {

namespace {

bool IsNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// Owns an open directory stream.
class Folder {
 public:
  explicit Folder(const std::string& path) : stream_(opendir(path.c_str())) {}
  ~Folder() {
    if (stream_ != nullptr) closedir(stream_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  // The next entry's name, or nullptr at the end.
  const char* Next() {
    if (stream_ == nullptr) return nullptr;
    const dirent* entry = readdir(stream_);
    return entry != nullptr ? entry->d_name : nullptr;
  }

 private:
  DIR* stream_;
};

bool HasOpen(const std::string& processFolder, dev_t device) {
  Folder descriptors(processFolder + "/fd");
  for (const char* name; (name = descriptors.Next()) != nullptr;) {
    struct stat status;
    if (!IsNumber(name) || stat((processFolder + "/fd/" + name).c_str(), &status) != 0) continue;
    if (S_ISCHR(status.st_mode) && status.st_rdev == device) return true;
  }
  return false;
}

std::string CommandName(const std::string& processFolder) {
  std::ifstream comm(processFolder + "/comm");
  std::string name;
  std::getline(comm, name);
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
  struct stat target;
  if (stat(path.c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) return holders;
  const std::string self = std::to_string(getpid());
  Folder processes(procRoot);
  for (const char* name; (name = processes.Next()) != nullptr;) {
    if (!IsNumber(name) || self == name) continue;
    const std::string folder = procRoot + "/" + name;
    if (HasOpen(folder, target.st_rdev)) holders.push_back({static_cast<pid_t>(std::stol(name)), CommandName(folder)});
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

}  // namespace stickbridge
