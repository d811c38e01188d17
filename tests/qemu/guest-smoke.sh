#!/bin/sh
# Placeholder guest test (runs as /guest-test.sh in the qemu guest): proves
# the harness can do all the real stickbridge test needs. Exit 0 = PASS.
set -eu

# Without modules there is no uinput: check that first, so a guest test of
# stickbridge's "no /dev/uinput" error path is possible too.
[ ! -e /dev/uinput ] || { echo "guest: /dev/uinput before insmod?"; exit 1; }
load-modules
[ -c /dev/uinput ] || { echo "guest: no /dev/uinput after insmod"; exit 1; }
echo "guest: modules: $(cut -d' ' -f1 /proc/modules | tr '\n' ' ')"

# A uinput device must appear as /dev/input/event* and /dev/input/js*.
uinput-probe

# A pty reachable as /dev/ttyACM0, i.e. stickbridge's COM1.
# (A failing "a && b" would not stop set -e: test each with its own message.)
[ -c /dev/ptmx ] || { echo "guest: no /dev/ptmx"; exit 1; }
grep -q ' /dev/pts devpts ' /proc/mounts || { echo "guest: devpts not mounted"; exit 1; }
pty-probe /dev/ttyACM0

# Hook for the real test: once the binary and a controller simulator are
# added to the initramfs (make-initramfs.sh ... build/stickbridge sim), e.g.
#   sim --link /dev/ttyACM0 &  stickbridge COM1 ...  then read /dev/input/js0
# Note: /dev/input/event0 already exists (the AT keyboard): find the bridge's
# event node by device name in /sys/class/input/*/name, not by number.
if command -v stickbridge >/dev/null; then
    echo "guest: stickbridge present: $(command -v stickbridge)"
fi
