// The stickbridge binary's peak resident memory, taken by the rss probe.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "bench/runs.h"

namespace stickbridge::bench {
namespace {

// Gathers everything up to end of file, which a pipe reaches only once all its write ends are
// closed. An interrupted read is tried again; another error ends the text at what has arrived.
std::string ReadAll(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t count;
  while ((count = read(fd, chunk, sizeof chunk)) > 0 || (count < 0 && errno == EINTR))
    if (count > 0) text.append(chunk, static_cast<std::size_t>(count));
  return text;
}

// How far the binary got, by the last milestone its transcript shows.
std::string StoppedAt(const std::string& transcript) {
  std::string stoppedAt;
  // The furthest milestone comes first and the first match wins, so a transcript with "Running..."
  // is never reported as a failed connection.
  for (const char* line : {"Running...", "Couldn't connect to COM port", "Couldn't connect to vJoy"}) {
    if (transcript.find(line) != std::string::npos) {
      stoppedAt = line;
      break;
    }
  }
  // Tested last, so that this more exact cause replaces whatever the loop found.
  if (transcript.find("vJoy driver not enabled") != std::string::npos)
    stoppedAt = "vJoy driver not enabled (no /dev/uinput)";
  return stoppedAt;
}

}  // namespace

BinaryResult MeasureBinary(const std::string& binary, const std::string& probe) {
  BinaryResult result;
  if (binary.empty() || probe.empty() || access(binary.c_str(), X_OK) != 0 || access(probe.c_str(), X_OK) != 0) {
    result.error = "binary or probe not found";
    return result;
  }
  int input[2], output[2], report[2];
  // Close-on-exec drops the child's spare pipe ends at exec; the copies dup2 makes lack the flag
  // and stay open.
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    result.error = "pipe failed";
    return result;
  }
  const pid_t child = fork();
  if (child == 0) {
    dup2(input[0], STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    dup2(report[1], STDERR_FILENO);
    execl(probe.c_str(), probe.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Without these closes the parent itself would hold the write ends open, and ReadAll would wait
  // forever.
  close(input[0]);
  close(output[1]);
  close(report[1]);
  const char answers[] = "1\n1\n1\n";
  if (write(input[1], answers, sizeof answers - 1) < 0) result.error = "could not answer";
  close(input[1]);
  const std::string transcript = ReadAll(output[0]);
  const std::string probeText = ReadAll(report[0]);
  close(output[0]);
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.ran = true;
  // Reads the two lines the probe prints; its exit value is -1 when the command did not exit
  // normally.
  std::sscanf(probeText.c_str(), "maxrss_kib %ld\nexit %d", &result.maxrssKib, &result.exitCode);
  result.stoppedAt = StoppedAt(transcript);
  return result;
}

}  // namespace stickbridge::bench
