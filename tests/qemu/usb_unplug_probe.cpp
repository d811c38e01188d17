// What a program holding /dev/ttyUSB0 open sees when the USB serial adapter
// behind it is pulled out, and which name the adapter gets when it is
// plugged in again, with the dead port still held and after it is closed.
// Runs in the qemu guest under usb_unplug_host, which pulls the adapter out
// and plugs it in when this probe prints "@host unplug" and "@host replug"
// on the console.
//
// Prints "usb-probe: ..." fact lines. The facts are reported, not judged:
// the exit status is 0 when every step could be taken and the adapter is
// plugged in again as ttyUSB0 at the end, as the test after it needs.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long MillisecondsSince(Clock::time_point then) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - then).count());
}

[[noreturn]] void Die(const std::string& what) {
  std::printf("usb-probe: FAILED: %s\n", what.c_str());
  std::exit(1);
}

// The first /dev/ttyUSB* there is, or "" when there is none.
std::string AdapterNode() {
  std::string node;
  DIR* dev = opendir("/dev");
  if (dev == nullptr) return node;
  while (const dirent* entry = readdir(dev)) {
    if (std::strncmp(entry->d_name, "ttyUSB", 6) == 0) {
      node = std::string("/dev/") + entry->d_name;
      break;
    }
  }
  closedir(dev);
  return node;
}

// Waits up to ten seconds for an adapter node to exist (or for none to);
// the milliseconds it took, or -1.
long WaitForAdapter(bool present) {
  const auto start = Clock::now();
  while (MillisecondsSince(start) < 10000) {
    if (AdapterNode().empty() != present) return MillisecondsSince(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

std::string Outcome(long result, int error) {
  if (result >= 0) return "ok (" + std::to_string(result) + ")";
  const char* name = strerrorname_np(error);
  return std::string(name != nullptr ? name : "?") + " (" + std::to_string(error) + ")";
}

void Ask(const char* command) {
  std::printf("@host %s\n", command);
  std::fflush(stdout);
}

void Fact(const std::string& text) { std::printf("usb-probe: %s\n", text.c_str()); }

std::string Revents(short revents) {
  std::string text = std::to_string(revents);
  for (const auto& [bit, name] : {std::pair{POLLIN, "POLLIN"}, std::pair{POLLOUT, "POLLOUT"},
                                  std::pair{POLLERR, "POLLERR"}, std::pair{POLLHUP, "POLLHUP"}}) {
    if (revents & bit) text += std::string(" ") + name;
  }
  return text;
}

// Every call the program's serial layer makes, on the dead port.
void ReportDeadPort(int fd) {
  const unsigned char byte = 0;
  errno = 0;
  long result = write(fd, &byte, 1);
  Fact("write on the dead port: " + Outcome(result, errno));
  int queued = -1;
  errno = 0;
  result = ioctl(fd, FIONREAD, &queued);
  Fact("ioctl(FIONREAD) on the dead port: " + Outcome(result, errno) + ", count " + std::to_string(queued));
  unsigned char buffer[16];
  errno = 0;
  result = read(fd, buffer, sizeof buffer);
  Fact("read on the dead port: " + Outcome(result, errno));
  termios line = {};
  errno = 0;
  result = tcgetattr(fd, &line);
  Fact("tcgetattr on the dead port: " + Outcome(result, errno));
  pollfd ready = {fd, POLLIN | POLLOUT, 0};
  result = poll(&ready, 1, 0);
  Fact("poll(POLLIN|POLLOUT) on the dead port: " + std::to_string(result) + ", revents " + Revents(ready.revents));
  errno = 0;
  result = open("/dev/ttyUSB0", O_RDWR | O_NOCTTY | O_NONBLOCK);
  Fact("open of /dev/ttyUSB0 while the adapter is out: " + Outcome(result, errno));
  if (result >= 0) close(static_cast<int>(result));
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const long appeared = WaitForAdapter(true);
  if (appeared < 0) Die("no /dev/ttyUSB* within 10 s of loading the modules");
  Fact(AdapterNode() + " there " + std::to_string(appeared) + " ms after the probe started");
  if (AdapterNode() != "/dev/ttyUSB0") Die("the adapter is not /dev/ttyUSB0");

  const int fd = open("/dev/ttyUSB0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) Die("cannot open /dev/ttyUSB0");
  termios line = {};
  if (tcgetattr(fd, &line) != 0) Die("tcgetattr");
  cfmakeraw(&line);
  cfsetspeed(&line, B115200);
  if (tcsetattr(fd, TCSANOW, &line) != 0) Die("tcsetattr");
  int queued = -1;
  errno = 0;
  const long result = ioctl(fd, FIONREAD, &queued);
  Fact("ioctl(FIONREAD) on the live port: " + Outcome(result, errno) + ", count " + std::to_string(queued));

  Ask("unplug");
  const auto unplugAsked = Clock::now();
  pollfd ready = {fd, POLLIN, 0};
  const int woke = poll(&ready, 1, 10000);
  Fact("poll(POLLIN) returned " + std::to_string(woke) + " " + std::to_string(MillisecondsSince(unplugAsked)) +
       " ms after the unplug was asked, revents " + Revents(ready.revents));
  if (WaitForAdapter(false) < 0) Die("/dev/ttyUSB0 still there 10 s after the unplug");
  Fact("/dev/ttyUSB0 gone " + std::to_string(MillisecondsSince(unplugAsked)) + " ms after the unplug was asked");
  ReportDeadPort(fd);

  Ask("replug");
  const auto replugAsked = Clock::now();
  if (WaitForAdapter(true) < 0) Die("no adapter within 10 s of the replug, the dead port held");
  Fact("replugged with the dead port held: " + AdapterNode() + ", " + std::to_string(MillisecondsSince(replugAsked)) +
       " ms after the replug was asked");
  close(fd);

  Ask("unplug");
  if (WaitForAdapter(false) < 0) Die("the adapter still there 10 s after the second unplug");
  Ask("replug");
  const auto secondReplugAsked = Clock::now();
  if (WaitForAdapter(true) < 0) Die("no adapter within 10 s of the second replug");
  Fact("replugged with no port held: " + AdapterNode() + ", " + std::to_string(MillisecondsSince(secondReplugAsked)) +
       " ms after the replug was asked");
  if (AdapterNode() != "/dev/ttyUSB0") Die("the adapter did not come back as /dev/ttyUSB0");
  return 0;
}
