/* uinput-probe: proves, inside the qemu guest, that the uinput -> evdev ->
 * joydev path works before the real stickbridge binary is run there.
 *
 * It creates a two-axis, two-button joystick through plain <linux/uinput.h>
 * ioctls (no libevdev, so it can be linked statically), finds the
 * /dev/input/eventN and /dev/input/jsN nodes the kernel made for it, then
 * moves an axis and presses a button and checks that both nodes report it,
 * including joydev's scaling of 0..2000 to -32767..32767.
 * Exit status 0 = all good; each failure prints a reason on stderr. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/joystick.h>
#include <linux/uinput.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static void die(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("uinput-probe: ", stderr);
  vfprintf(stderr, fmt, ap);
  if (errno) fprintf(stderr, ": %s", strerror(errno));
  fputc('\n', stderr);
  va_end(ap);
  exit(1);
}

static void emit(int fd, int type, int code, int value) {
  struct input_event ev;
  memset(&ev, 0, sizeof ev);
  ev.type = type;
  ev.code = code;
  ev.value = value;
  if (write(fd, &ev, sizeof ev) != sizeof ev) die("write uinput event");
}

/* Reads into buf, failing after 2 s: an event that never comes must not hang
 * the guest until the host's timeout. */
static void read_timed(int fd, void *buf, size_t n, const char *what) {
  struct pollfd p = {.fd = fd, .events = POLLIN};
  errno = 0;
  if (poll(&p, 1, 2000) != 1) die("no %s event within 2 s", what);
  if (read(fd, buf, n) != (ssize_t)n) die("short read from %s", what);
}

/* Finds the child of /sys/class/input/<sysname>/ whose name starts with
 * prefix ("event" or "js") and returns "/dev/input/<child>". */
static int find_node(const char *sysname, const char *prefix, char *out, size_t n) {
  char dir[320];
  snprintf(dir, sizeof dir, "/sys/class/input/%s", sysname);
  DIR *d = opendir(dir);
  if (!d) return -1;
  struct dirent *e;
  int found = -1;
  while ((e = readdir(d)))
    if (strncmp(e->d_name, prefix, strlen(prefix)) == 0) {
      snprintf(out, n, "/dev/input/%s", e->d_name);
      found = 0;
      break;
    }
  closedir(d);
  return found;
}

int main(void) {
  int ufd = open("/dev/uinput", O_WRONLY | O_NONBLOCK);
  if (ufd < 0) die("open /dev/uinput");

  /* Buttons in the BTN_JOYSTICK range plus ABS_X make joydev bind. */
  ioctl(ufd, UI_SET_EVBIT, EV_KEY);
  ioctl(ufd, UI_SET_KEYBIT, BTN_TRIGGER);
  ioctl(ufd, UI_SET_KEYBIT, BTN_THUMB);
  ioctl(ufd, UI_SET_EVBIT, EV_ABS);
  int axes[] = {ABS_X, ABS_Y};
  for (int i = 0; i < 2; i++) {
    struct uinput_abs_setup abs;
    memset(&abs, 0, sizeof abs);
    abs.code = axes[i];
    abs.absinfo.minimum = 0;
    abs.absinfo.maximum = 2000;
    abs.absinfo.value = 1000; /* fuzz 0: every change is delivered */
    if (ioctl(ufd, UI_ABS_SETUP, &abs) < 0) die("UI_ABS_SETUP");
  }
  struct uinput_setup us;
  memset(&us, 0, sizeof us);
  us.id.bustype = BUS_VIRTUAL;
  us.id.vendor = 0x1234;
  us.id.product = 0x5678;
  strcpy(us.name, "uinput-probe joystick");
  if (ioctl(ufd, UI_DEV_SETUP, &us) < 0) die("UI_DEV_SETUP");
  if (ioctl(ufd, UI_DEV_CREATE) < 0) die("UI_DEV_CREATE");

  char sysname[64] = "", ev_path[300], js_path[300];
  if (ioctl(ufd, UI_GET_SYSNAME(sizeof sysname), sysname) < 0) die("UI_GET_SYSNAME");
  /* devtmpfs makes the nodes as the handlers bind; allow a moment. */
  int tries = 0;
  while ((find_node(sysname, "event", ev_path, sizeof ev_path) || find_node(sysname, "js", js_path, sizeof js_path) ||
          access(ev_path, F_OK) || access(js_path, F_OK)) &&
         tries++ < 100)
    usleep(20000);
  errno = 0;
  if (tries > 100) die("no event/js node for %s", sysname);
  printf("uinput-probe: %s -> %s %s\n", sysname, ev_path, js_path);

  int efd = open(ev_path, O_RDONLY);
  if (efd < 0) die("open %s", ev_path);
  int jfd = open(js_path, O_RDONLY);
  if (jfd < 0) die("open %s", js_path);

  /* joydev first replays the current state as JS_EVENT_INIT events:
   * 2 buttons and 2 axes; the centred axis (1000) must read 0. */
  for (int i = 0; i < 4; i++) {
    struct js_event je;
    read_timed(jfd, &je, sizeof je, "js init");
    errno = 0;
    if (!(je.type & JS_EVENT_INIT)) die("js event %d is not an init event", i);
    if ((je.type & JS_EVENT_AXIS) && je.value != 0) die("centred axis %d reads %d, want 0", je.number, je.value);
  }

  emit(ufd, EV_ABS, ABS_X, 2000);
  emit(ufd, EV_KEY, BTN_TRIGGER, 1);
  emit(ufd, EV_SYN, SYN_REPORT, 0);

  /* evdev: the same three events in order. */
  struct input_event ie;
  int want[3][3] = {{EV_ABS, ABS_X, 2000}, {EV_KEY, BTN_TRIGGER, 1}, {EV_SYN, SYN_REPORT, 0}};
  for (int i = 0; i < 3; i++) {
    read_timed(efd, &ie, sizeof ie, "evdev");
    errno = 0;
    if (ie.type != want[i][0] || ie.code != want[i][1] || ie.value != want[i][2])
      die("evdev event %d is %d/%d/%d, want %d/%d/%d", i, ie.type, ie.code, ie.value, want[i][0], want[i][1],
          want[i][2]);
  }
  /* joydev: axis 0 at full scale, button 0 pressed. */
  struct js_event je;
  read_timed(jfd, &je, sizeof je, "js axis");
  errno = 0;
  if (je.type != JS_EVENT_AXIS || je.number != 0 || je.value != 32767)
    die("js axis event type %d number %d value %d, want axis 0 = 32767", je.type, je.number, je.value);
  read_timed(jfd, &je, sizeof je, "js button");
  errno = 0;
  if (je.type != JS_EVENT_BUTTON || je.number != 0 || je.value != 1)
    die("js button event type %d number %d value %d, want button 0 = 1", je.type, je.number, je.value);

  ioctl(ufd, UI_DEV_DESTROY);
  close(ufd);
  puts("uinput-probe: ok");
  return 0;
}
