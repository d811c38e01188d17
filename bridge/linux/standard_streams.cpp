#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/system.h"

namespace stickbridge {

// A stream closed at start ("stickbridge <&- >&-") is /dev/null from then
// on: the console's text goes nowhere instead of into the port or the
// joystick device that would otherwise get its number. Taken in order, each
// open gets the lowest free number, which is the stream's own.
void OpenMissingStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// A terminal takes UTF-8 as it is.
void WriteStandardText(std::FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace stickbridge
