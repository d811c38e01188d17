#pragma once

#include <sys/types.h>

#include <string>

#include "base/system_error.h"

namespace stickbridge {

// Where a user's device locks live: the folder .local/state/stickbridge of
// the home that the password database gives the user, root included. It is
// the same for every run of the user, from a login session or cron, su or
// a service, whatever the environment says; and no other unprivileged user
// can make, replace or reach into it, since every folder on the way from
// the home down belongs to the user and no one else may write it.
//
// The folders below the home are made (mode 0700) when missing, opened
// without following a link, and the last is kept private. Empty, with the
// cause and a remedy in error, when there is no such folder to be had.
std::string UserLockFolder(uid_t uid, SystemError& error);

}  // namespace stickbridge
