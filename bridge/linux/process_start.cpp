#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/system.h"

namespace stickbridge {

// A stream closed at start ("stickbridge <&- >&-") is /dev/null from then
// on: the console's text goes nowhere instead of into the port or the
// joystick device that would otherwise get its number. Taken in order, each
// open gets the lowest free number, which is the stream's own.
void StartProcess() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

}  // namespace stickbridge
