#!/bin/sh
# run-smoke.sh [WORKDIR]: fetches the kernel, builds the probes and an
# initramfs with guest-smoke.sh, boots it. Exit 0 = the qemu harness works.
# WORKDIR (default build/qemu) keeps the kernel between runs.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=${1:-build/qemu}
mkdir -p "$work"
"$here/fetch-kernel.sh" "$work"
# uinput-probe static (as a self-contained binary), pty-probe dynamic (so the
# run also proves that shared libraries and the loader get copied).
gcc -O2 -Wall -Wextra -static -o "$work/uinput-probe" "$here/uinput-probe.c"
gcc -O2 -Wall -Wextra -o "$work/pty-probe" "$here/pty-probe.c"
"$here/make-initramfs.sh" -o "$work/smoke.cpio.gz" "$work" "$here/guest-smoke.sh" \
    "$work/uinput-probe" "$work/pty-probe"
"$here/run-guest.sh" "$work" "$work/smoke.cpio.gz" "$work/smoke.log"
