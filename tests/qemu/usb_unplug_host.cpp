// The host side of the USB unplug test: runs qemu with an emulated USB
// serial adapter (an FTDI FT232 on an xHCI controller) whose line is a unix
// socket, plays the controller at the far end of that line, and pulls the
// adapter out and plugs it in again through qemu's monitor (QMP) when the
// guest asks for it on its console.
//
// usage: usb_unplug_host QEMU_COMMAND...   (run-guest.sh's QEMU_LAUNCHER)
//
// The guest's console (qemu's standard output) is copied to our standard
// output line by line, and this side's own lines go there too: notes as
// "usb-host: ...", failures as "FAIL usb-host: ...", so that run-guest.sh's
// verdict (a PASS line and no FAIL line) covers both sides. Console lines the guest uses to steer this side:
//   @host unplug             device_del of the adapter
//   @host replug             device_add of it again, on the same chardev
//   @host reply LH LV RH RV SW   from now on every third PollFrame of a line
//                            is answered with a reply carrying these channels
//   @host silence            no more replies
// Each plug-in of the adapter starts a new "line": its first frame must be
// the StartFrame, all others PollFrames, and the first PollFrame must come
// about the 2000 ms settle after the StartFrame.
//
// Exits 0 only when the guest printed a line "PASS", no line starting with
// "FAIL", and every line the controller saw was well formed. qemu dies with
// us, so a timeout that kills us leaves nothing running.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/controller_sim.h"

namespace {

using stickbridge::testing::Bytes;
using stickbridge::testing::ChildProcess;
using stickbridge::testing::CommandLine;
using stickbridge::testing::ControllerSim;
using Clock = std::chrono::steady_clock;

const Clock::time_point start = Clock::now();

double Seconds(Clock::time_point when) { return std::chrono::duration<double>(when - start).count(); }
long Milliseconds(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

int failures = 0;

void Note(const std::string& text) { std::printf("usb-host: %s\n", text.c_str()); }
void Fail(const std::string& text) {
  ++failures;
  std::printf("FAIL usb-host: %s\n", text.c_str());
}

// Every so many PollFrames one is answered: a reply then sits alone in the
// guest's input queue even when the guest falls a pass or two behind, and a
// receive that reads two replies at once (and rightly drops them) stays rare.
// A reply repeated changes no joystick value, so a dropped one costs nothing.
constexpr std::size_t kPollsPerReply = 3;

// The program settles this long after the StartFrame before its first poll;
// the bounds allow for the emulator's delays on both frames' way out.
constexpr long kSettleMs = 2000;
constexpr long kSettleEarlyMs = 100;
constexpr long kSettleLateMs = 1500;

// What the controller saw on one plug-in of the adapter.
struct Line {
  explicit Line(Clock::time_point plugged) : pluggedAt(plugged) {}
  Clock::time_point pluggedAt;
  Bytes pending;  // bytes after the last whole frame
  std::size_t startFrames = 0;
  std::size_t pollFrames = 0;
  std::size_t replies = 0;
  std::vector<std::string> violations;
  Clock::time_point startFrameAt;
  Clock::time_point firstPollAt;
  bool endedByUnplug = false;
};

int ConnectUnix(const std::string& path, std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    if (Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// qemu's monitor: one command at a time, its answer awaited; events that
// come meanwhile are kept.
class Monitor {
 public:
  bool Connect(const std::string& path) {
    fd_ = ConnectUnix(path, std::chrono::seconds(20));
    if (fd_ < 0) return false;
    return ReadMessage().find("\"QMP\"") != std::string::npos &&
           Command(R"({"execute":"qmp_capabilities"})").find("\"return\"") != std::string::npos;
  }
  ~Monitor() {
    if (fd_ >= 0) close(fd_);
  }
  int Fd() const { return fd_; }

  // The command's answer ("return" or "error" object), as text.
  std::string Command(const std::string& json) {
    const std::string line = json + "\n";
    if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    for (;;) {
      const std::string message = ReadMessage();
      if (message.empty()) return "";
      if (message.find("\"event\"") == std::string::npos) return message;
      events_.push_back(message);
    }
  }

  // Takes what came unasked (events) without waiting.
  void TakeEvents() {
    for (;;) {
      pollfd ready = {fd_, POLLIN, 0};
      if (poll(&ready, 1, 0) <= 0) return;
      const std::string message = ReadMessage();
      if (message.empty()) return;
      events_.push_back(message);
    }
  }

  // True once an event naming this text came; the event is used up.
  bool TakeEvent(const std::string& text) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->find(text) != std::string::npos) {
        events_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  // One JSON message a line, as QMP sends them.
  std::string ReadMessage() {
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string message = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return message;
      }
      pollfd ready = {fd_, POLLIN, 0};
      if (poll(&ready, 1, 10000) <= 0) return "";
      char bytes[4096];
      const ssize_t count = read(fd_, bytes, sizeof bytes);
      if (count <= 0) return "";
      buffer_.append(bytes, static_cast<std::size_t>(count));
    }
  }

  int fd_ = -1;
  std::string buffer_;
  std::vector<std::string> events_;
};

// The controller at the far end of the adapter's line.
class Controller {
 public:
  explicit Controller(int fd) : fd_(fd) { lines_.emplace_back(Clock::now()); }
  int Fd() const { return fd_; }

  void SetReply(const Bytes& reply) { reply_ = reply; }
  void StopReplying() { reply_.clear(); }

  // Reads what came and answers it; false once the line's socket closed.
  bool Serve() {
    std::uint8_t bytes[4096];
    const ssize_t count = read(fd_, bytes, sizeof bytes);
    if (count <= 0) return false;
    Take(bytes, static_cast<std::size_t>(count));
    return true;
  }

  // Everything the unplugged adapter had sent before it went belongs to its
  // line; what comes after a plug-in belongs to a new one.
  void Drain() {
    for (;;) {
      pollfd ready = {fd_, POLLIN, 0};
      if (poll(&ready, 1, 0) <= 0 || !Serve()) return;
    }
  }
  void Unplugged() {
    Drain();
    lines_.back().endedByUnplug = true;
  }
  void Plugged() {
    Drain();
    lines_.emplace_back(Clock::now());
  }

  const std::vector<Line>& Lines() const { return lines_; }

 private:
  void Take(const std::uint8_t* bytes, std::size_t count) {
    Line& line = lines_.back();
    line.pending.insert(line.pending.end(), bytes, bytes + count);
    while (line.pending.size() >= ControllerSim::kFrameSize) {
      const Bytes frame(line.pending.begin(), line.pending.begin() + ControllerSim::kFrameSize);
      line.pending.erase(line.pending.begin(), line.pending.begin() + ControllerSim::kFrameSize);
      TakeFrame(line, frame);
    }
  }

  void TakeFrame(Line& line, const Bytes& frame) {
    const std::size_t index = line.startFrames + line.pollFrames;
    const bool first = index == 0;
    if (frame == ControllerSim::kStartFrame) {
      ++line.startFrames;
      line.startFrameAt = Clock::now();
      if (!first) line.violations.push_back("a StartFrame as frame " + std::to_string(index));
      return;
    }
    if (frame != ControllerSim::kPollFrame) {
      line.violations.push_back("frame " + std::to_string(index) + " is neither StartFrame nor PollFrame");
      ++line.pollFrames;
      return;
    }
    if (first) line.violations.push_back("a PollFrame before any StartFrame");
    if (line.pollFrames++ == 0) line.firstPollAt = Clock::now();
    if (!reply_.empty() && line.pollFrames % kPollsPerReply == 0) {
      if (write(fd_, reply_.data(), reply_.size()) != static_cast<ssize_t>(reply_.size())) {
        line.violations.push_back("a reply could not be written");
      }
      ++line.replies;
    }
  }

  int fd_;
  Bytes reply_;
  std::vector<Line> lines_;
};

bool ParseReply(const std::string& arguments, Bytes& reply) {
  std::istringstream words(arguments);
  int v[5];
  for (int& value : v) {
    if (!(words >> value)) return false;
  }
  reply = ControllerSim::Reply(static_cast<std::int16_t>(v[0]), static_cast<std::int16_t>(v[1]),
                               static_cast<std::int16_t>(v[2]), static_cast<std::int16_t>(v[3]),
                               static_cast<std::int16_t>(v[4]));
  return true;
}

// Runs one "@host" command of the guest's.
void Obey(const std::string& command, Monitor& monitor, Controller& controller) {
  const auto asked = Clock::now();
  if (command == "unplug") {
    const std::string answer = monitor.Command(R"({"execute":"device_del","arguments":{"id":"ser"}})");
    const auto answered = Clock::now();
    if (answer.find("\"return\"") == std::string::npos) Fail("device_del: " + answer);
    controller.Unplugged();
    // DEVICE_DELETED follows once the guest let go of the device.
    const auto deadline = asked + std::chrono::seconds(5);
    while (!monitor.TakeEvent("DEVICE_DELETED") && Clock::now() < deadline) {
      pollfd ready = {monitor.Fd(), POLLIN, 0};
      poll(&ready, 1, 20);
      monitor.TakeEvents();
    }
    Note("unplugged at " + std::to_string(Seconds(asked)) + " s: device_del answered in " +
         std::to_string(Milliseconds(asked, answered)) + " ms, DEVICE_DELETED after " +
         std::to_string(Milliseconds(asked, Clock::now())) + " ms");
  } else if (command == "replug") {
    // The same serial number as at the start, as a real adapter keeps its
    // own; qemu would make up a new one for each device_add.
    controller.Plugged();
    const std::string answer = monitor.Command(
        R"({"execute":"device_add","arguments":{"driver":"usb-serial","id":"ser","chardev":"ctl","serial":"STICK42"}})");
    if (answer.find("\"return\"") == std::string::npos) Fail("device_add: " + answer);
    Note("replugged at " + std::to_string(Seconds(asked)) + " s: device_add answered in " +
         std::to_string(Milliseconds(asked, Clock::now())) + " ms");
  } else if (command.rfind("reply ", 0) == 0) {
    Bytes reply;
    if (!ParseReply(command.substr(6), reply)) Fail("bad command: " + command);
    controller.SetReply(reply);
  } else if (command == "silence") {
    controller.StopReplying();
  } else {
    Fail("unknown command: " + command);
  }
}

void CheckLines(const Controller& controller) {
  std::size_t number = 0;
  for (const Line& line : controller.Lines()) {
    ++number;
    std::string summary = "line " + std::to_string(number) + " (plugged in at " +
                          std::to_string(Seconds(line.pluggedAt)) + " s): " + std::to_string(line.startFrames) +
                          " StartFrames, " + std::to_string(line.pollFrames) + " PollFrames, " +
                          std::to_string(line.replies) + " replies, " + std::to_string(line.pending.size()) +
                          " bytes after the last whole frame";
    if (line.startFrames > 0 && line.pollFrames > 0) {
      const long settle = Milliseconds(line.startFrameAt, line.firstPollAt);
      summary += ", first poll " + std::to_string(settle) + " ms after the StartFrame";
      if (settle < kSettleMs - kSettleEarlyMs || settle > kSettleMs + kSettleLateMs) {
        Fail("line " + std::to_string(number) + ": first poll " + std::to_string(settle) + " ms after the StartFrame");
      }
    }
    Note(summary);
    for (const std::string& violation : line.violations) Fail("line " + std::to_string(number) + ": " + violation);
    // A frame cut in two by the unplug is the kernel's doing, not the
    // program's; anywhere else it is a torn frame.
    if (!line.pending.empty() && !line.endedByUnplug) {
      Fail("line " + std::to_string(number) + " ended with a part frame");
    }
  }
}

class Qemu {
 public:
  explicit Qemu(const std::vector<std::string>& command)
      : made_(pipe2(out_, O_CLOEXEC) == 0),
        child_(CommandLine(command.front(), {command.begin() + 1, command.end()}, true), [this] {
          if (!made_) return false;
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          const int nothing = open("/dev/null", O_RDONLY);
          dup2(nothing, STDIN_FILENO);
          dup2(out_[1], STDOUT_FILENO);
          dup2(out_[1], STDERR_FILENO);
          return true;
        }) {
    if (made_) close(out_[1]);
  }
  ~Qemu() {
    if (made_) close(out_[0]);
  }
  int Console() const { return out_[0]; }
  bool Started() const { return child_.Started() && made_; }
  void Reap() { child_.WaitToEnd(); }

 private:
  int out_[2] = {-1, -1};  // the console's pipe: [0] the reading end
  bool made_;
  ChildProcess child_;
};

// A folder of our own for the sockets, removed at the end.
class SocketFolder {
 public:
  SocketFolder() {
    char pattern[] = "/tmp/usb-unplug.XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~SocketFolder() {
    unlink(Qmp().c_str());
    unlink(Serial().c_str());
    rmdir(path_.c_str());
  }
  std::string Qmp() const { return path_ + "/qmp.sock"; }
  std::string Serial() const { return path_ + "/serial.sock"; }

 private:
  std::string path_;
};

struct Verdict {
  bool pass = false;
  bool fail = false;
};

Verdict Run(std::vector<std::string> command) {
  Verdict verdict;
  const SocketFolder sockets;
  for (const std::string& word :
       {std::string("-chardev"), "socket,id=ctl,path=" + sockets.Serial() + ",server=on,wait=off",
        std::string("-device"), std::string("qemu-xhci"), std::string("-device"),
        std::string("usb-serial,id=ser,chardev=ctl,serial=STICK42"), std::string("-qmp"),
        "unix:" + sockets.Qmp() + ",server=on,wait=off"}) {
    command.push_back(word);
  }
  Qemu qemu(command);
  if (!qemu.Started()) {
    Fail("cannot start qemu");
    return verdict;
  }
  Monitor monitor;
  if (!monitor.Connect(sockets.Qmp())) {
    Fail("no QMP monitor");
    return verdict;
  }
  const int serial = ConnectUnix(sockets.Serial(), std::chrono::seconds(5));
  if (serial < 0) {
    Fail("cannot connect to the adapter's line");
    return verdict;
  }
  Controller controller(serial);

  std::string partial;
  bool lineOpen = true;
  for (;;) {
    pollfd ready[3] = {{qemu.Console(), POLLIN, 0}, {monitor.Fd(), POLLIN, 0}, {lineOpen ? serial : -1, POLLIN, 0}};
    poll(ready, 3, 100);
    if (ready[2].revents != 0 && !controller.Serve()) lineOpen = false;
    if (ready[1].revents != 0) monitor.TakeEvents();
    if (ready[0].revents == 0) continue;
    char bytes[4096];
    const ssize_t count = read(qemu.Console(), bytes, sizeof bytes);
    if (count <= 0) break;  // qemu is gone
    for (ssize_t i = 0; i < count; ++i) {
      if (bytes[i] == '\r') continue;
      if (bytes[i] != '\n') {
        partial += bytes[i];
        continue;
      }
      std::printf("%s\n", partial.c_str());
      if (partial == "PASS") verdict.pass = true;
      if (partial.rfind("FAIL", 0) == 0) verdict.fail = true;
      if (partial.rfind("@host ", 0) == 0) Obey(partial.substr(6), monitor, controller);
      partial.clear();
    }
  }
  if (!partial.empty()) std::printf("%s\n", partial.c_str());
  qemu.Reap();
  close(serial);
  CheckLines(controller);
  return verdict;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s QEMU_COMMAND...\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  const Verdict verdict = Run(std::vector<std::string>(argv + 1, argv + argc));
  if (!verdict.pass || verdict.fail) Fail(verdict.fail ? "the guest failed" : "no PASS from the guest");
  Note(failures == 0 ? "PASS" : std::to_string(failures) + " failures");
  return failures == 0 ? 0 : 1;
}
