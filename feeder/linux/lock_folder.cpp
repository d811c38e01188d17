#include "feeder/linux/lock_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/linux/errno_error.h"
#include "base/linux/unique_fd.h"

namespace stickbridge {

namespace {

// The folders from the home down to the locks', as the XDG base directory
// rules place a program's state.
constexpr const char* kBelowHome[] = {".local", "state", "stickbridge"};

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

SystemError Refusal(const std::string& path, std::string text, std::string remedy) {
  SystemError error = ErrnoError("open", path, EPERM);
  error.text = std::move(text);
  error.remedy = std::move(remedy);
  return error;
}

// A folder on the way to the locks is safe when no other unprivileged user
// can put anything else in the place of what it holds: it belongs to the
// user (the home may be root's too) and nobody else may write it.
bool Trusted(int folder, const std::string& path, uid_t uid, bool rootMayOwn, SystemError& error) {
  struct stat status;
  if (fstat(folder, &status) != 0) {
    error = ErrnoError("fstat", path);
    return false;
  }
  const std::string user = std::to_string(uid);
  if (status.st_uid != uid && !(rootMayOwn && status.st_uid == 0)) {
    error = Refusal(path, "it belongs to user " + std::to_string(status.st_uid) + ", not to user " + user,
                    "the device locks need folders of this user's own: sudo chown " + user + " " + path);
    return false;
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = Refusal(path, "others than its owner may write it (mode " + ModeText(status.st_mode) + ")",
                    "no one else may write the folders the device locks live in: chmod go-w " + path);
    return false;
  }
  return true;
}

std::string HomeRemedy(int code, const std::string& home) {
  if (code == ENOENT) return "the password database gives this user the home " + home + ", which does not exist";
  if (code == EACCES) return "this user may not enter the home the password database gives it, " + home;
  return {};
}

std::string MakeRemedy(int code, const std::string& home, const std::string& folder) {
  switch (code) {
    case EACCES:
    case EPERM:
    case EROFS:
      return "the device locks live in " + folder + ": this user must be able to make it in " + home;
    case ENOSPC:
    case EDQUOT:
      return "free some space where " + home + " lives";
    default:
      return {};
  }
}

// The home as its path is written, without a slash at its end, so that
// the folders below it read as one path; "" for "/".
std::string WithoutTrailingSlash(std::string home) {
  while (!home.empty() && home.back() == '/') home.pop_back();
  return home;
}

// The home the password database gives uid; "/" for root without an entry
// (a minimal container or initramfs), as login gives a user without a
// home. Empty, with the cause in error, for another user without one.
std::string HomeOf(uid_t uid, SystemError& error) {
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry = {};
  passwd* found = nullptr;
  int code;
  while ((code = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found != nullptr && entry.pw_dir != nullptr && entry.pw_dir[0] == '/') return entry.pw_dir;
  // Not when the database could not be read: that would be another place
  // from one run to the next.
  if (uid == 0 && (code == 0 || code == ENOENT)) return "/";
  const std::string user = "user " + std::to_string(uid);
  error = ErrnoError("getpwuid_r", user, code != 0 ? code : ENOENT);
  if (code == 0) error.text = found == nullptr ? "no entry in the password database" : "no home folder in its entry";
  error.remedy = "the device locks live in the user's home folder: give " + user +
                 " an entry with a home in the password database";
  return {};
}

std::string LockFolderBelow(const std::string& home, uid_t uid, SystemError& error) {
  UniqueFd folder(open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.IsOpen()) {
    error = ErrnoError("open", home);
    error.remedy = HomeRemedy(static_cast<int>(error.code), home);
    return {};
  }
  if (!Trusted(folder.Get(), home, uid, true, error)) return {};
  std::string path = WithoutTrailingSlash(home);
  const std::string lockFolder = path + "/.local/state/stickbridge";
  for (const char* name : kBelowHome) {
    path += "/";
    path += name;
    if (mkdirat(folder.Get(), name, 0700) != 0 && errno != EEXIST) {
      error = ErrnoError("mkdir", path);
      error.remedy = MakeRemedy(static_cast<int>(error.code), home, lockFolder);
      return {};
    }
    // Never through a link: whoever made it chose where it leads.
    UniqueFd below(openat(folder.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!below.IsOpen()) {
      error = ErrnoError("open", path);
      error.remedy = "the device locks live in " + lockFolder +
                     ", made of folders of this user's own, and a link or a file stands in the way: move it away";
      return {};
    }
    if (!Trusted(below.Get(), path, uid, false, error)) return {};
    folder = std::move(below);
  }
  // A lock file that another user could open would be one they could hold.
  struct stat status;
  if (fstat(folder.Get(), &status) != 0 || ((status.st_mode & 077) != 0 && fchmod(folder.Get(), 0700) != 0)) {
    error = ErrnoError("chmod", path);
    return {};
  }
  return path;
}

}  // namespace

std::string UserLockFolder(uid_t uid, SystemError& error) {
  const std::string home = HomeOf(uid, error);
  return home.empty() ? home : LockFolderBelow(home, uid, error);
}

}  // namespace stickbridge
