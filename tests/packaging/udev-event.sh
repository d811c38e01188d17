#!/usr/bin/env bash
# Shows what udev's rules make of one device's add event, without a udevd or
# the device: a sysfs of our own holds a fake device, and only the given
# rules files are read. Meant to run in a mount namespace of its own
# (unshare -m), so that nothing of the host's /sys, /dev, /run or rules is
# seen or changed.
#
#   unshare -m bash tests/packaging/udev-event.sh RULES-DIR usb-serial|uinput
#
# Prints udevadm test's output; its properties (TAGS=, SYSTEMD_USER_WANTS=)
# are the lines after the blank one.
set -euo pipefail
rules=$1
device=$2

# udevadm writes a database entry and a /dev/char link for the device.
mount -t tmpfs none /run
saved=$(mktemp -d /run/saved.XXXXXX)
touch "$saved/null"
mount --bind /dev/null "$saved/null"
mount -t tmpfs none /dev
touch /dev/null
mount --bind "$saved/null" /dev/null

mount -t tmpfs none /etc/udev/rules.d
mount -t tmpfs none /usr/lib/udev/rules.d
cp "$rules"/*.rules /etc/udev/rules.d/

# A device node in a fake sysfs: its folder with uevent and dev, and the
# subsystem link that udev matches SUBSYSTEM== against.
fake_node() { # fake_node DEVICE-FOLDER SUBSYSTEM MAJOR MINOR NAME
  mkdir -p "/sys/$1" "/sys/class/$2"
  printf 'MAJOR=%s\nMINOR=%s\nDEVNAME=%s\n' "$3" "$4" "$5" >"/sys/$1/uevent"
  printf '%s:%s\n' "$3" "$4" >"/sys/$1/dev"
  ln -s "/sys/class/$2" "/sys/$1/subsystem"
  ln -s "/sys/$1" "/sys/class/$2/$5"
}
mount -t tmpfs none /sys
case $device in
  usb-serial)
    # An FTDI adapter's ttyUSB0 under its USB device, whose ids ATTRS== finds.
    usb=devices/pci0000:00/0000:00:14.0/usb1/1-1
    mkdir -p "/sys/$usb" /sys/bus/usb
    printf 0403 >"/sys/$usb/idVendor"
    printf 6001 >"/sys/$usb/idProduct"
    printf 'DEVTYPE=usb_device\n' >"/sys/$usb/uevent"
    ln -s /sys/bus/usb "/sys/$usb/subsystem"
    fake_node "$usb/1-1:1.0/ttyUSB0/tty/ttyUSB0" tty 188 0 ttyUSB0
    syspath=/sys/class/tty/ttyUSB0
    ;;
  uinput)
    fake_node devices/virtual/misc/uinput misc 10 223 uinput
    syspath=/sys/class/misc/uinput
    ;;
  *)
    echo "no such fake device: $device" >&2
    exit 2
    ;;
esac
# The fake sysfs is a tmpfs, which udev would refuse as sysfs.
SYSTEMD_DEVICE_VERIFY_SYSFS=0 udevadm test --action=add "$syspath" 2>&1
