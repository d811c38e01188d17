#!/bin/sh
# Runs in a booted Debian 12 guest (systemd, udev, logind) as a system
# service once the user "pilot" is logged in at the seat (tty1): follows the
# README as a new user would, with the host plugging the emulated FTDI
# adapter in and out when this script prints PLUG and UNPLUG. Prints one
# "ok:" or "FAIL:" line per check, then DONE.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
user=pilot
uid=1000
as_user() { runuser -u "$user" -- env XDG_RUNTIME_DIR=/run/user/$uid "$@"; }
say() { echo "$*" >/dev/ttyS0; }
check() { # check NAME COMMAND...
  name=$1
  shift
  if "$@" >/tmp/check.out 2>&1; then say "ok: $name"; else say "FAIL: $name"; sed 's/^/    /' /tmp/check.out >/dev/ttyS0; fi
}
# Retries a command for up to N seconds.
within() { # within SECONDS COMMAND...
  n=$1
  shift
  while [ "$n" -gt 0 ]; do
    "$@" && return 0
    sleep 1
    n=$((n - 1))
  done
  "$@"
}
seat_session_active() { loginctl show-user "$user" -p State --value | grep -qx active; }
has_acl() { getfacl -p "$1" 2>/dev/null | grep -q "^user:$user:rw-"; }
instances() { pgrep -x stickbridge | wc -l; }
one_instance_of_pilot() { [ "$(instances)" = 1 ] && [ "$(ps -o user= -C stickbridge)" = "$user" ]; }
unit_state() { as_user systemctl --user show -p ActiveState --value stickbridge@ttyUSB0.service; }

check "pilot is logged in at the seat" within 60 seat_session_active
# Root's user manager runs after any root login through PAM.
systemctl start user@0.service
check "before the package /dev/uinput is not the user's" sh -c "! getfacl -p /dev/uinput 2>/dev/null | grep -q '^user:$user:'"

check "the package installs" dpkg -i /root/stickbridge.deb
check "right after installing, the seat user may open /dev/uinput" within 5 has_acl /dev/uinput
check "uinput is loaded" sh -c 'lsmod | grep -q "^uinput " || [ -e /sys/module/uinput ]'

sed 's/^#SUBSYSTEM/SUBSYSTEM/; s/vvvv/0403/; s/pppp/6001/' \
  /usr/share/doc/stickbridge/examples/71-stickbridge-controller.rules >/etc/udev/rules.d/71-stickbridge-controller.rules
udevadm control --reload
say PLUG
check "the adapter appears as /dev/ttyUSB0" within 60 test -c /dev/ttyUSB0
udevadm settle
{
  ls -l /dev/ttyUSB0
  getfacl -p /dev/ttyUSB0
  udevadm info -q property /dev/ttyUSB0 | grep -E '^(TAGS|CURRENT_TAGS|ID_SEAT|SYSTEMD_USER_WANTS)='
  dmesg | grep -iE 'ftdi|ttyUSB|usb 1-1|xhci' | tail -8
  lsmod | grep -E 'xhci|usbserial|ftdi'
} 2>&1 | sed 's/^/    /' >/dev/ttyS0
check "the seat user may open /dev/ttyUSB0 without the dialout group" within 5 has_acl /dev/ttyUSB0
check "the plug starts stickbridge@ttyUSB0 in the user's manager" within 20 sh -c "[ \"\$(runuser -u $user -- env XDG_RUNTIME_DIR=/run/user/$uid systemctl --user is-active stickbridge@ttyUSB0.service)\" = active ]"
check "one stickbridge runs, the seat user's" within 5 one_instance_of_pilot
check "root's manager skipped it on its condition" sh -c \
  '[ "$(XDG_RUNTIME_DIR=/run/user/0 systemctl --user show -p ConditionResult --value stickbridge@ttyUSB0.service)" = no ]'
check "the joystick is there once" sh -c '[ "$(grep -c "^N: Name=\"stickbridge joystick 1\"" /proc/bus/input/devices)" = 1 ]'

check "the user enables it for every login" as_user systemctl --user enable stickbridge@ttyUSB0
check "still one stickbridge" sh -c 'sleep 3; [ "$(pgrep -x stickbridge | wc -l)" = 1 ]'

# Plugged in before login: the next login starts it, once.
loginctl terminate-user "$user"
check "pilot logged out" within 20 sh -c "! pgrep -u $user -x stickbridge >/dev/null"
check "pilot is logged in again at the seat" within 60 seat_session_active
check "the login starts it for the adapter already plugged in" within 30 one_instance_of_pilot
check "the joystick is there once after the new login" within 10 sh -c \
  '[ "$(grep -c "^N: Name=\"stickbridge joystick 1\"" /proc/bus/input/devices)" = 1 ]'

# The journal keeps "ERROR!!!" and its cause on lines of their own: a port
# held by another program when the service starts.
journal() { journalctl -o cat _SYSTEMD_USER_UNIT=stickbridge@ttyUSB0.service | tail -n +$((seen + 1)); }
as_user systemctl --user stop stickbridge@ttyUSB0.service
seen=$(journalctl -o cat _SYSTEMD_USER_UNIT=stickbridge@ttyUSB0.service | wc -l)
# Only a port that is there: flock would make a file of a missing one.
[ -c /dev/ttyUSB0 ] && { flock -n /dev/ttyUSB0 sleep 8 & }
sleep 1
as_user systemctl --user start stickbridge@ttyUSB0.service
sleep 3
journal >/tmp/journal.txt
sed 's/^/    journal: /' /tmp/journal.txt >/dev/ttyS0
check "the journal shows ERROR!!! on a line of its own" grep -qx 'ERROR!!!' /tmp/journal.txt
check "and the cause on the next line" sh -c "grep -A1 -x 'ERROR!!!' /tmp/journal.txt | tail -1 | grep -q '^stickbridge: '"
pid=$(pgrep -x stickbridge)
before=$(awk '/^voluntary_ctxt_switches/ {print $2}' /proc/"$pid"/status)
sleep 3
after=$(awk '/^voluntary_ctxt_switches/ {print $2}' /proc/"$pid"/status)
say "    wake-ups in 3 s of waiting for a held port: $((after - before))"
check "waiting for the port wakes about twice a second (at most 15 in 3 s)" test $((after - before)) -le 15
check "it takes the port once it is free" within 15 sh -c "journalctl -o cat _SYSTEMD_USER_UNIT=stickbridge@ttyUSB0.service | tail -n +$((seen + 1)) | grep -qx 'Running...'"

say UNPLUG
check "unplugged, it waits for the port" within 15 sh -c \
  "journalctl -o cat _SYSTEMD_USER_UNIT=stickbridge@ttyUSB0.service | grep -q '^Lost serial connection, waiting for /dev/ttyUSB0...'"
pid=$(pgrep -x stickbridge)
before=$(awk '/^voluntary_ctxt_switches/ {print $2}' /proc/"$pid"/status)
sleep 4
after=$(awk '/^voluntary_ctxt_switches/ {print $2}' /proc/"$pid"/status)
say "    wake-ups in 4 s of waiting for the unplugged port: $((after - before))"
check "waiting for the unplugged port wakes about twice a second (at most 20 in 4 s)" test $((after - before)) -le 20

check "the package is removed" dpkg -r stickbridge
check "its rule is gone" test ! -e /usr/lib/udev/rules.d/60-stickbridge-uinput.rules
say DONE
