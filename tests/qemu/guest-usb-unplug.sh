#!/bin/sh
# Guest test (runs as /guest-test.sh in the qemu guest, under usb_unplug_host):
# the real stickbridge binary with its controller behind an emulated USB
# serial adapter that is pulled out and plugged in mid-run. Exit 0 = PASS.
set -eu
load-modules
[ -c /dev/uinput ] || { echo "guest: no /dev/uinput after insmod"; exit 1; }
# The host acts on whole "@host ..." console lines: no kernel message may
# land in the middle of one (ftdi_sio logs an error at each unplug).
echo 1 >/proc/sys/kernel/printk
# COM1 is the first of ttyACM0, ttyUSB0 and ttyS0 there is. ttyS0 is this
# guest's console UART, which a program looking for COM1 while the adapter
# is out would open: COM1 must be the adapter or nothing.
rm -f /dev/ttyS0 /dev/ttyACM0
rc=0
# What a holder of the dead port sees, and the adapter's names on a replug.
usb_unplug_probe || rc=$?
[ "$rc" -ne 0 ] || usb_unplug_test /usr/local/bin/stickbridge || rc=$?
if [ "$rc" -ne 0 ]; then
    echo "guest: kernel messages:"
    dmesg | tail -n 20
fi
exit "$rc"
