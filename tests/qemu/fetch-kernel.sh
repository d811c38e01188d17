#!/bin/sh
# fetch-kernel.sh OUTDIR [MODULE...]
#
# Puts a bootable Debian kernel and the input modules the qemu test needs into
# OUTDIR:
#   OUTDIR/vmlinuz            the kernel
#   OUTDIR/modules/*.ko       uinput, evdev, joydev, each MODULE named (e.g.
#                             xhci_pci ftdi_sio for an emulated USB serial
#                             adapter), and any module they need,
#                             uncompressed, because busybox insmod may not read .ko.xz
#   OUTDIR/modules/order      module names in load order (dependencies first)
#   OUTDIR/kernel-package     name_version of the .deb they came from
#
# Why the full linux-image-6.*-amd64 package: Debian's cloud kernel has no
# uinput. Kernel and modules must come from the same package, or insmod
# refuses them (vermagic). Idempotent: if OUTDIR is complete (has every module
# wanted), nothing is done.
set -eu

[ $# -ge 1 ] || { echo "usage: $0 OUTDIR [MODULE...]" >&2; exit 2; }
out=$1; shift
wanted="uinput evdev joydev $*"

mkdir -p "$out"
# Parallel ctest runs may share OUTDIR: one fetches, the others wait for it.
if command -v flock >/dev/null; then exec 9>"$out/.lock"; flock 9; fi
# has_all: OUTDIR is complete and its order lists every wanted module.
has_all() {
    [ -s "$out/vmlinuz" ] && [ -s "$out/modules/order" ] && [ -s "$out/kernel-package" ] || return 1
    for m in $wanted; do grep -qx "$m" "$out/modules/order" || return 1; done
}
if has_all; then
    echo "fetch-kernel: $out already has $(cat "$out/kernel-package")"
    exit 0
fi

command -v dpkg-deb >/dev/null || { echo "fetch-kernel: needs dpkg-deb (Debian host)" >&2; exit 1; }
command -v xz >/dev/null || apt-get install -y xz-utils >/dev/null

# The metapackage linux-image-amd64 names the current versioned image package.
pkg_name() { apt-cache depends linux-image-amd64 2>/dev/null |
             sed -n 's/^ *Depends: \(linux-image-6\.[^ ]*-amd64\)$/\1/p' | head -n 1; }
pkg=$(pkg_name)
if [ -z "$pkg" ]; then
    apt-get update >/dev/null   # apt-cache knows nothing before the first update
    pkg=$(pkg_name)
fi
[ -n "$pkg" ] || { echo "fetch-kernel: cannot resolve linux-image-amd64" >&2; exit 1; }

work=$(mktemp -d "$out/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt-get download writes into the current directory; _apt may not be able to
# write there, which only produces a harmless "unsandboxed" warning.
(cd "$work" && apt-get -q download "$pkg") 2>&1 |
    { grep -v '^W: Download is performed unsandboxed' || true; } >&2
deb=$(find "$work" -maxdepth 1 -name "${pkg}_*.deb" | head -n 1)
[ -n "$deb" ] || { echo "fetch-kernel: apt-get download $pkg failed" >&2; exit 1; }
ver=$(dpkg-deb -f "$deb" Version)

# The .deb ships no modules.dep (depmod runs at install time), so dependencies
# are resolved by name from the list of members and from each module's
# "depends=" string in its .modinfo section (no kmod needed on the host).
members=$(dpkg-deb --fsys-tarfile "$deb" | tar -t)
extract() { dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" --wildcards "$@"; }

extract './boot/vmlinuz-*'
mkdir -p "$work/modules"
order=""
# resolve NAME: extract NAME's module, then its dependencies, appending to
# $order after them, so $order lists dependencies first.
resolve() {
    case " $order " in *" $1 "*) return 0 ;; esac
    alt=$(echo "$1" | tr _ -)     # module names use _, file names may use -
    member=$(echo "$members" | grep -E "/kernel/.*/($1|$alt)\.ko(\.xz|\.zst|\.gz)?\$" | head -n 1)
    [ -n "$member" ] || { echo "fetch-kernel: module $1 not in $pkg" >&2; exit 1; }
    extract "$member"
    f="$work/modules/$1.ko"
    case "$member" in
        *.ko.xz)  xz -dc "$work/$member" > "$f" ;;
        *.ko.zst) zstd -dc "$work/$member" > "$f" ;;
        *.ko.gz)  gzip -dc "$work/$member" > "$f" ;;
        *)        cp "$work/$member" "$f" ;;
    esac
    deps=$(tr '\0' '\n' < "$f" | sed -n 's/^depends=//p' | tr ',' ' ')
    for d in $deps; do resolve "$d"; done
    order="$order $1"
}
for m in $wanted; do resolve "$m"; done

rm -rf "$out/modules"
mv "$work/modules" "$out/modules"
# shellcheck disable=SC2086 # split on purpose: one name a line
printf '%s\n' $order > "$out/modules/order"
cp "$work"/boot/vmlinuz-* "$out/vmlinuz"
echo "${pkg}_$ver" > "$out/kernel-package"   # written last: marks OUTDIR complete
echo "fetch-kernel: $pkg $ver -> $out (modules:$order)"
