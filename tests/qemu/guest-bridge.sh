#!/bin/sh
# Guest test (runs as /guest-test.sh in the qemu guest): the real stickbridge
# binary against this kernel's uinput, evdev and joydev, checked by
# guest_bridge_test. Exit 0 = PASS.
set -eu
load-modules
[ -c /dev/uinput ] || { echo "guest: no /dev/uinput after insmod"; exit 1; }
exec guest_bridge_test /usr/local/bin/stickbridge
