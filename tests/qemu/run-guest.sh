#!/bin/sh
# run-guest.sh KERNDIR INITRAMFS LOG [EXTRA_KERNEL_ARGS...]
#
# Boots KERNDIR/vmlinuz with INITRAMFS under qemu, console on the serial port,
# and writes the console output (without '\r') to LOG. Exits 0 only if the
# guest printed a line exactly "PASS" and no line starting with "FAIL";
# otherwise prints the end of LOG and exits 1. EXTRA_KERNEL_ARGS are appended
# to the kernel command line (a guest script can read them in /proc/cmdline).
# Env: QEMU_TIMEOUT (seconds, default 120), QEMU_KVM=0 to forbid KVM,
# QEMU_LAUNCHER: a program (words split on spaces) that is run with the qemu
# command as its arguments instead of qemu itself, e.g. one that adds devices
# and drives them; its standard output is the console log.
set -eu

[ $# -ge 3 ] || { echo "usage: $0 KERNDIR INITRAMFS LOG [EXTRA_KERNEL_ARGS...]" >&2; exit 2; }
kdir=$1; initrd=$2; log=$3; shift 3
limit=${QEMU_TIMEOUT:-120}
command -v qemu-system-x86_64 >/dev/null ||
    { echo "run-guest: no qemu-system-x86_64: apt-get install -y qemu-system-x86" >&2; exit 1; }

# KVM only if the CPU has virtualisation AND /dev/kvm is writable: a /dev/kvm
# that exists without them cannot boot a stock kernel. Else TCG (slower, fine).
accel="-accel tcg"
if [ "${QEMU_KVM:-1}" != 0 ] && grep -qwE 'vmx|svm' /proc/cpuinfo && [ -w /dev/kvm ]; then
    accel="-accel kvm -cpu host"
fi

start=$(date +%s.%N)
# qemu's own exit status says nothing about the test: the verdict is the
# console's PASS line. </dev/null: qemu must not read the caller's terminal.
rc=0
# shellcheck disable=SC2086 # $QEMU_LAUNCHER and $accel are several words on purpose
timeout "$limit" ${QEMU_LAUNCHER:-} qemu-system-x86_64 $accel -m 256M -smp 1 -nographic -no-reboot -nic none \
    -kernel "$kdir/vmlinuz" -initrd "$initrd" \
    -append "console=ttyS0 panic=-1 quiet $*" </dev/null >"$log.raw" 2>&1 || rc=$?
end=$(date +%s.%N)
elapsed=$(echo "$start $end" | awk '{printf "%.1f", $2 - $1}')
tr -d '\r' <"$log.raw" >"$log"
rm -f "$log.raw"

if grep -qx 'PASS' "$log" && ! grep -q '^FAIL' "$log"; then
    echo "run-guest: PASS in ${elapsed}s ($accel)"
    exit 0
fi
if [ "$rc" -eq 124 ]; then
    echo "run-guest: killed by timeout after ${limit}s" >&2
elif ! grep -qE '^(PASS|FAIL)' "$log"; then
    echo "run-guest: no verdict (qemu exit $rc): guest crashed or init failed" >&2
fi
echo "run-guest: FAIL in ${elapsed}s ($accel); end of $log:" >&2
tail -n 40 "$log" >&2
exit 1
