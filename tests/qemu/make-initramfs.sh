#!/bin/sh
# make-initramfs.sh [-o OUTPUT] KERNDIR GUEST_SCRIPT [HOSTFILE[:GUESTPATH]]...
#
# Builds a gzip'd newc cpio initramfs (default KERNDIR/initramfs.cpio.gz) with:
#   /bin/busybox + applet symlinks   (busybox-static: nothing else to copy)
#   /lib/modules/*.ko, order         from KERNDIR/modules (fetch-kernel.sh)
#   /sbin/load-modules               insmods them in order; the guest script
#                                    calls it, so a test can also run without
#   /guest-test.sh                   GUEST_SCRIPT; run by /init, which prints
#                                    PASS if it exits 0 and FAIL otherwise
#   each HOSTFILE                    at GUESTPATH (default /usr/local/bin/NAME,
#                                    which is on the guest's PATH), plus every
#                                    shared library and the dynamic loader that
#                                    ldd lists for it, at their host paths
# Libraries that a program dlopen()s are not seen by ldd: name them as
# HOSTFILEs (HOSTFILE:HOSTFILE keeps the path).
set -eu

out=""
if [ "${1:-}" = "-o" ]; then out=$2; shift 2; fi
[ $# -ge 2 ] || { echo "usage: $0 [-o OUTPUT] KERNDIR GUEST_SCRIPT [HOSTFILE[:GUESTPATH]]..." >&2; exit 2; }
kdir=$1; script=$2; shift 2
[ -n "$out" ] || out=$kdir/initramfs.cpio.gz
[ -s "$kdir/modules/order" ] || { echo "make-initramfs: no $kdir/modules/order; run fetch-kernel.sh" >&2; exit 1; }
[ -f "$script" ] || { echo "make-initramfs: no guest script $script" >&2; exit 1; }
bb=/bin/busybox
# A dynamic busybox would need its libraries too; busybox-static has none.
if ! [ -x "$bb" ] || ldd "$bb" >/dev/null 2>&1; then
    echo "make-initramfs: $bb missing or not static: apt-get install -y busybox-static" >&2; exit 1
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/bin" "$root/sbin" "$root/lib/modules" "$root/usr/local/bin" \
         "$root/dev" "$root/proc" "$root/sys" "$root/tmp" "$root/etc" "$root/run"
cp "$bb" "$root/bin/busybox"
for a in $("$bb" --list); do
    [ "$a" = busybox ] || ln -s busybox "$root/bin/$a"
done
cp "$kdir"/modules/*.ko "$kdir/modules/order" "$root/lib/modules/"
cp "$script" "$root/guest-test.sh"
# The kernel opens /dev/console for init before anything is mounted.
mknod -m 600 "$root/dev/console" c 5 1 2>/dev/null || true

# add SRC DEST: copy SRC to DEST in the tree, following symlinks.
add() { mkdir -p "$root$(dirname "$2")"; cp -L "$1" "$root$2"; }
for entry in "$@"; do
    src=${entry%%:*}
    case "$entry" in *:*) dest=${entry#*:} ;; *) dest=/usr/local/bin/$(basename "$src") ;; esac
    [ -e "$src" ] || { echo "make-initramfs: no such file $src" >&2; exit 1; }
    add "$src" "$dest"
    # ldd fails on static binaries and non-ELF files: nothing to add then.
    libs=$(ldd "$src" 2>/dev/null) || continue
    if echo "$libs" | grep -q 'not found'; then
        echo "make-initramfs: $src: unresolved libraries:" >&2
        echo "$libs" | grep 'not found' >&2; exit 1
    fi
    for lib in $(echo "$libs" | grep -o '/[^ ]*'); do
        [ -e "$root$lib" ] || add "$lib" "$lib"
    done
done

cat > "$root/sbin/load-modules" <<'EOF'
#!/bin/sh
# Nothing autoloads modules here (no udev, no modprobe): insmod in order.
set -eu
for m in $(cat /lib/modules/order); do insmod "/lib/modules/$m.ko"; done
EOF

cat > "$root/init" <<'EOF'
#!/bin/sh
# PID 1 of the test guest. No set -e: whatever happens, a verdict line must
# reach the console and the machine must power off (else qemu runs until the
# host's timeout).
export PATH=/usr/local/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
# devtmpfs makes /dev/uinput, /dev/input/event*, js*, /dev/ptmx by itself.
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
mkdir -p /dev/pts /dev/shm
# /dev/ptmx opens ptys on the devpts instance mounted at /dev/pts.
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /dev/shm
read t0 _ </proc/uptime
echo "init: running /guest-test.sh at ${t0}s"
sh /guest-test.sh; rc=$?
read t1 _ </proc/uptime
echo "init: guest-test.sh exited $rc at ${t1}s"
if [ "$rc" -eq 0 ]; then echo PASS; else echo "FAIL guest-test.sh exit $rc"; fi
poweroff -f
EOF
chmod 755 "$root/init" "$root/sbin/load-modules" "$root/guest-test.sh"

mkdir -p "$(dirname "$out")"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) | gzip -6 > "$out.tmp"
mv "$out.tmp" "$out"
echo "make-initramfs: $out ($(du -k "$out" | cut -f1) KiB)"
