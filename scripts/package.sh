#!/usr/bin/env bash
# Builds the packages into out/: the Debian package stickbridge_<version>_amd64.deb
# and, where the mingw-w64 toolchain file is in the tree, the Windows zip
# stickbridge-<version>-win64.zip.
#
#   bash scripts/package.sh
#
# PACKAGE_BUILD_DIR (default build/package) holds the two release builds;
# PACKAGE_OUT_DIR (default out) receives the packages.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

toolchain=cmake/mingw-w64-x86_64.cmake
# dpkg-shlibdeps (dpkg-dev) and file work out the Debian dependencies.
needed=("${BUILD_PACKAGES[@]}" dpkg-dev file)
[ -f "$toolchain" ] && needed+=(g++-mingw-w64-x86-64-posix)
ensure_packages "${needed[@]}"

build_root=${PACKAGE_BUILD_DIR:-build/package}
out_dir=${PACKAGE_OUT_DIR:-out}
mkdir -p "$build_root" "$out_dir"
build_root=$(cd "$build_root" && pwd)
out_dir=$(cd "$out_dir" && pwd)
jobs=$(nproc)

# Runs a step with its output in a log, shown only when the step fails.
quiet() {
  local log=$build_root/step.log
  "$@" >"$log" 2>&1 || { cat "$log" >&2; echo "package.sh: failed: $*" >&2; return 1; }
}

# Debian wants 0644 files and 0755 directories whatever the caller's umask.
umask 022
# The same tree makes the same packages: the changelog's date and CPack's
# time stamps follow the last commit where there is one.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && epoch=$(git log -1 --format=%ct 2>/dev/null); then
  export SOURCE_DATE_EPOCH=$epoch
fi

# All of Debian's hardening flags (fortify, stack protector, PIE, relro and
# bindnow), and no test or benchmark programs: only what ships is built.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
linux_dir=$build_root/linux
quiet cmake -S . -B "$linux_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSTICKBRIDGE_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
quiet cmake --build "$linux_dir" -j "$jobs"
quiet cpack --config "$linux_dir/CPackConfig.cmake" -B "$linux_dir" -G DEB

rm -f "$out_dir"/stickbridge_*_amd64.deb "$out_dir"/stickbridge-*-win64.zip
cp "$linux_dir"/stickbridge_*_amd64.deb "$out_dir"/
made=("$out_dir"/stickbridge_*_amd64.deb)

if [ -f "$toolchain" ]; then
  windows_dir=$build_root/windows
  quiet cmake -S . -B "$windows_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/$toolchain"
  quiet cmake --build "$windows_dir" -j "$jobs"
  quiet cpack --config "$windows_dir/CPackConfig.cmake" -B "$windows_dir" -G ZIP
  cp "$windows_dir"/stickbridge-*-win64.zip "$out_dir"/
  made+=("$out_dir"/stickbridge-*-win64.zip)
else
  echo "No $toolchain: the Windows zip is not built" >&2
fi

printf '%s\n' "${made[@]}"
