/* pty-probe LINK: proves, inside the qemu guest, that /dev/ptmx and devpts
 * work and that a pty slave reached through a symlink such as /dev/ttyACM0
 * (how stickbridge's "COM1" will find the controller simulator) carries bytes
 * both ways. It is linked dynamically on purpose, so that the run also
 * proves make-initramfs.sh copies shared libraries and the loader.
 * Exit status 0 = all good. */
#define _DEFAULT_SOURCE /* cfmakeraw */
#define _XOPEN_SOURCE 600
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static void die(const char *what) {
  fprintf(stderr, "pty-probe: %s: %s\n", what, errno ? strerror(errno) : "failed");
  exit(1);
}

/* Reads exactly n bytes, giving up after 2 s without data. */
static void read_all(int fd, char *buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    struct pollfd p = {.fd = fd, .events = POLLIN};
    errno = 0;
    if (poll(&p, 1, 2000) != 1) die("no data within 2 s");
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) die("read");
    got += (size_t)r;
  }
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: pty-probe LINK\n");
    return 2;
  }
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) die("posix_openpt");
  if (grantpt(master) || unlockpt(master)) die("grantpt/unlockpt");
  const char *slave_name = ptsname(master);
  if (!slave_name) die("ptsname");
  unlink(argv[1]);
  if (symlink(slave_name, argv[1])) die("symlink");
  printf("pty-probe: %s -> %s\n", argv[1], slave_name);

  int slave = open(argv[1], O_RDWR | O_NOCTTY);
  if (slave < 0) die("open link");
  /* Raw mode, as a serial port program would set it: no echo, no line
   * editing, so the bytes arrive unchanged and at once. */
  struct termios t;
  if (tcgetattr(slave, &t)) die("tcgetattr");
  cfmakeraw(&t);
  if (tcsetattr(slave, TCSANOW, &t)) die("tcsetattr");

  const char down[] = "\x55\xaa controller->bridge";
  const char up[] = "bridge->controller";
  char buf[64];
  if (write(master, down, sizeof down) != sizeof down) die("write master");
  read_all(slave, buf, sizeof down);
  if (memcmp(buf, down, sizeof down)) {
    errno = 0;
    die("slave read wrong bytes");
  }
  if (write(slave, up, sizeof up) != sizeof up) die("write slave");
  read_all(master, buf, sizeof up);
  if (memcmp(buf, up, sizeof up)) {
    errno = 0;
    die("master read wrong bytes");
  }

  close(slave);
  close(master);
  unlink(argv[1]);
  puts("pty-probe: ok");
  return 0;
}
