#!/usr/bin/env bash
# Follows the README's Linux install on a real Debian 12 system in qemu:
# systemd, udev and logind booted, a user logged in at the seat (tty1), the
# package installed with dpkg, the example rule copied, and an emulated FTDI
# adapter (0403:6001) plugged in and out through qemu's monitor when the
# guest asks. Not part of scripts/test.sh: it needs debootstrap and Debian's
# mirror for the guest's root, and about ten minutes under TCG.
#
#   bash tests/qemu/desktop/run-desktop.sh DEB [WORKDIR]
#
# WORKDIR (default build/desktop) keeps the debootstrapped root between runs.
# Prints the guest's ok:/FAIL: lines; exits 0 when every check passed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deb=$(realpath "$1")
work=$(mkdir -p "${2:-build/desktop}" && cd "${2:-build/desktop}" && pwd)
root=$work/root

if [ ! -x "$root/usr/bin/systemctl" ]; then
  rm -rf "$root"
  debootstrap --variant=minbase \
    --include=systemd-sysv,systemd,udev,dbus,libpam-systemd,kmod,acl,libevdev2,procps,linux-image-amd64,initramfs-tools \
    bookworm "$root" http://deb.debian.org/debian
  chroot "$root" sh -c 'useradd -m -u 1000 -s /bin/bash pilot && passwd -d root >/dev/null && echo vm >/etc/hostname'
  mkdir -p "$root/etc/systemd/system/getty@tty1.service.d"
  printf '[Service]\nExecStart=\nExecStart=-/sbin/agetty --autologin pilot --noclear %%I $TERM\n' \
    >"$root/etc/systemd/system/getty@tty1.service.d/autologin.conf"
  echo '/dev/vda / ext4 defaults 0 1' >"$root/etc/fstab"
  ln -sf /dev/null "$root/etc/systemd/system/serial-getty@ttyS0.service"
fi
cp "$deb" "$root/root/stickbridge.deb"
install -m 755 "$here/guest-scenario.sh" "$root/root/guest-scenario.sh"
install -m 644 "$here/scenario.service" "$root/etc/systemd/system/scenario.service"
ln -sf /etc/systemd/system/scenario.service "$root/etc/systemd/system/multi-user.target.wants/scenario.service"

image=$work/disk.img
rm -f "$image"
mkfs.ext4 -q -F -d "$root" "$image" 3G
kernel=$(ls "$root"/boot/vmlinuz-* | tail -1)
initrd=$(ls "$root"/boot/initrd.img-* | tail -1)

log=$work/console.log
qmp=$work/qmp.sock
rm -f "$qmp" "$work/serial.sock" "$log"
timeout 1200 qemu-system-x86_64 -accel tcg -m 1024 -smp 2 -nographic -no-reboot -nic none \
  -kernel "$kernel" -initrd "$initrd" \
  -append "console=ttyS0 root=/dev/vda rw quiet panic=-1 systemd.show_status=0" \
  -drive "file=$image,if=virtio,format=raw" \
  -device qemu-xhci,id=xhci -chardev "socket,id=c,path=$work/serial.sock,server=on,wait=off" \
  -qmp "unix:$qmp,server=on,wait=off" </dev/null >"$log" 2>&1 &
qemu=$!

# qemu attaches the emulated adapter only while its serial line has a far
# end: a reader that takes the polls and answers nothing, a controller that
# has fallen silent.
python3 - "$work/serial.sock" <<'PY' &
import socket, sys, time
for _ in range(100):
    try:
        s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); break
    except OSError:
        time.sleep(0.2)
while s.recv(4096):
    pass
PY
line=$!

monitor() { # monitor COMMAND-JSON
  python3 - "$qmp" "$1" <<'PY'
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
f = s.makefile("rw")
f.readline()
for command in ({"execute": "qmp_capabilities"}, json.loads(sys.argv[2])):
    f.write(json.dumps(command) + "\n"); f.flush()
    while True:
        reply = json.loads(f.readline())
        if "return" in reply or "error" in reply:
            print(reply); break
PY
}

plugged=0 unplugged=0
while kill -0 "$qemu" 2>/dev/null; do
  if [ $plugged = 0 ] && grep -q '^PLUG' "$log"; then
    monitor '{"execute":"device_add","arguments":{"driver":"usb-serial","id":"ser","chardev":"c","bus":"xhci.0"}}'
    plugged=1
  fi
  if [ $unplugged = 0 ] && grep -q '^UNPLUG' "$log"; then
    monitor '{"execute":"device_del","arguments":{"id":"ser"}}'
    unplugged=1
  fi
  grep -q '^DONE' "$log" && break
  sleep 1
done
sleep 5
kill "$qemu" "$line" 2>/dev/null || true
wait "$qemu" "$line" 2>/dev/null || true
tr -d '\r' <"$log" | grep -E '^(ok|FAIL|DONE|    )' || true
tr -d '\r' <"$log" | grep -q '^DONE' && ! tr -d '\r' <"$log" | grep -q '^FAIL'
