#!/bin/sh
# run-smoke.sh [WORKDIR]: builds the two probes and boots guest-smoke.sh with
# them. Exit 0 = the qemu harness works (modules, uinput -> event/js nodes,
# ptys, shared libraries). WORKDIR (default build/qemu) keeps the kernel.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=${1:-build/qemu}
mkdir -p "$work"
# uinput-probe static (self-contained), pty-probe dynamic (so the run also
# proves that make-initramfs.sh copies shared libraries and the loader).
gcc -O2 -Wall -Wextra -static -o "$work/uinput-probe" "$here/uinput-probe.c"
gcc -O2 -Wall -Wextra -o "$work/pty-probe" "$here/pty-probe.c"
exec "$here/run-in-guest.sh" "$work" smoke "$here/guest-smoke.sh" \
    "$work/uinput-probe" "$work/pty-probe"
