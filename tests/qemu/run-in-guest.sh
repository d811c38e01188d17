#!/bin/sh
# run-in-guest.sh WORKDIR NAME GUEST_SCRIPT [HOSTFILE[:GUESTPATH]]...
#
# One call for a CTest test: fetches the kernel into WORKDIR (once), builds
# WORKDIR/NAME.cpio.gz with GUEST_SCRIPT and the HOSTFILEs (see
# make-initramfs.sh), boots it and leaves the console in WORKDIR/NAME.log.
# Exit 0 only if the guest script exited 0 (the guest printed PASS).
# Env: GUEST_MODULES, more modules for fetch-kernel.sh (use a WORKDIR of
# their own: the guest's load-modules loads every module of WORKDIR); and
# those of run-guest.sh.
set -eu
[ $# -ge 3 ] || { echo "usage: $0 WORKDIR NAME GUEST_SCRIPT [HOSTFILE[:GUESTPATH]]..." >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
work=$1; name=$2; script=$3; shift 3
# shellcheck disable=SC2086 # one module a word
"$here/fetch-kernel.sh" "$work" ${GUEST_MODULES:-}
"$here/make-initramfs.sh" -o "$work/$name.cpio.gz" "$work" "$script" "$@"
"$here/run-guest.sh" "$work" "$work/$name.cpio.gz" "$work/$name.log"
