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
[ -c /dev/ptmx ] && grep -q ' /dev/pts devpts ' /proc/mounts
pty-probe /dev/ttyACM0

# Hook for the real test: once the binary and a controller simulator are
# added to the initramfs (make-initramfs.sh ... build/stickbridge sim), e.g.
#   sim --link /dev/ttyACM0 & ; stickbridge COM1 ... ; check /dev/input/js0
if command -v stickbridge >/dev/null; then
    echo "guest: stickbridge present: $(command -v stickbridge)"
fi
