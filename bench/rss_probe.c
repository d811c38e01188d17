// Runs a command and prints its peak resident set size, as wait4 reports it,
// on standard error: "maxrss_kib N".
//
// Linux carries a process's peak across exec, so a command started straight
// from the benchmark would report the benchmark's own peak if that is larger.
// Started from this small C program instead, the command's figure is
// max(this program's few hundred KiB, the command's own), i.e. the command's.

#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s command [argument...]\n", argv[0]);
    return 2;
  }
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    // The command's own standard error is not part of what we report.
    const int sink = open("/dev/null", O_WRONLY);
    if (sink >= 0) dup2(sink, STDERR_FILENO);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) return 2;
  fprintf(stderr, "maxrss_kib %ld\nexit %d\n", usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
