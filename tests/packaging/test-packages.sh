#!/usr/bin/env bash
# Builds the packages with scripts/package.sh and checks them as a user gets
# them: the Debian package's files, control fields, lintian's verdict and the
# installed binary's run; the Windows zip's files and its exe's run under
# Wine. Both runs are the one without a joystick driver, whose transcript is
# fixed.
#
#   bash tests/packaging/test-packages.sh [work-dir]
#
# The work dir (default build/packaging-test) is made afresh. Ends with a
# "packaging: N passed, N failed" line and exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
. scripts/packages.sh

toolchain=cmake/mingw-w64-x86_64.cmake
needed=(dpkg-dev file lintian man-db systemd udev)
[ -f "$toolchain" ] && needed+=(unzip wine wine64 binutils-mingw-w64-x86-64)
ensure_packages "${needed[@]}" || exit 1

work=${1:-build/packaging-test}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() { failed=$((failed + 1)); echo "FAILED: $1"; }
check() { # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}
finish() {
  echo "packaging: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

version=$(sed -n 's/^project(stickbridge VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { fail "the project version is read from CMakeLists.txt"; finish; }
echo "project version $version"

if ! PACKAGE_BUILD_DIR="$work/build" PACKAGE_OUT_DIR="$work/out" bash scripts/package.sh; then
  fail "scripts/package.sh builds the packages"
  finish
fi
pass "scripts/package.sh builds the packages"

# What the programs print when no joystick driver can be reached, after the
# three questions are answered with Enter; only the pause differs.
expected_start='Select port number (default COM "3"): Select vJoy configration (default "1"): Disalbe logging? 1 for off (default "0"): Starting...

Creating vJoy connection
vJoy driver not enabled: Failed Getting vJoy attributes.
Couldn'"'"'t connect to vJoy, quitting...
Disconnected from joystick
Closing down...

'
expected_linux="${expected_start}Press any key to continue . . . "$'\n'
expected_wine="${expected_start}Press any key to continue... "

# Compares a transcript with the one expected and shows both when they differ.
same_text() { # same_text ACTUAL EXPECTED
  [ "$1" == "$2" ] && return 0
  echo "  < expected, > got:"
  diff <(printf '%s' "$2") <(printf '%s' "$1") | sed 's/^/  /'
  return 1
}

# A gzip member as Debian wants it, made with -9n: best compression, no
# name, no time stamp.
gzip_without_name_or_time() {
  local header
  header=$(od -An -tx1 -N9 "$1" | tr -d ' \n')
  # bytes: 1f 8b 08, FLG (FNAME is bit 3), MTIME (4 bytes), XFL (2 for -9)
  [ "${header:0:6}" = 1f8b08 ] && [ $((0x${header:6:2} & 0x08)) -eq 0 ] && [ "${header:8:8}" = 00000000 ] &&
    [ "${header:16:2}" = 02 ]
}
all_gzip_without_name_or_time() {
  local f
  for f; do gzip_without_name_or_time "$f" || { echo "  $f has a name or a time stamp"; return 1; }; done
}

# ---- The Debian package
deb=$work/out/stickbridge_${version}_amd64.deb
check "the Debian package is named stickbridge_${version}_amd64.deb" test -f "$deb"
[ -f "$deb" ] || finish

expected_files="./usr/
./usr/bin/
./usr/bin/stickbridge
./usr/lib/
./usr/lib/modules-load.d/
./usr/lib/modules-load.d/stickbridge.conf
./usr/lib/systemd/
./usr/lib/systemd/user/
./usr/lib/systemd/user/stickbridge@.service
./usr/lib/udev/
./usr/lib/udev/rules.d/
./usr/lib/udev/rules.d/60-stickbridge-uinput.rules
./usr/share/
./usr/share/doc/
./usr/share/doc/stickbridge/
./usr/share/doc/stickbridge/README.md
./usr/share/doc/stickbridge/changelog.gz
./usr/share/doc/stickbridge/copyright
./usr/share/doc/stickbridge/examples/
./usr/share/doc/stickbridge/examples/71-stickbridge-controller.rules
./usr/share/man/
./usr/share/man/man1/
./usr/share/man/man1/stickbridge.1.gz"
listing=$(dpkg-deb -c "$deb")
check "the package holds exactly the expected paths" \
  same_text "$(awk '{print $6}' <<<"$listing" | sort)" "$expected_files"
check "directories are 0755, files 0644, the binary 0755, all root's" \
  awk '{ ok = $2 == "root/root" &&
         ($6 ~ /\/$/ ? $1 == "drwxr-xr-x" : $6 == "./usr/bin/stickbridge" ? $1 == "-rwxr-xr-x" : $1 == "-rw-r--r--")
         if (!ok) { print "  wrong: " $0; bad = 1 } } END { exit bad }' <<<"$listing"

field() { dpkg-deb -f "$deb" "$1"; }
check "Package is stickbridge" test "$(field Package)" = stickbridge
check "Version is the project's version ($version)" test "$(field Version)" = "$version"
check "Architecture is amd64" test "$(field Architecture)" = amd64
depends=$(field Depends)
echo "  Depends: $depends"
# dpkg-shlibdeps writes each library's package with the lowest version the
# binary's symbols need; nothing in the tree names them by hand.
check "Depends has libevdev2 as dpkg-shlibdeps computes it" grep -Eq '(^|, )libevdev2 \(>= [0-9]' <<<"$depends"
check "Depends has libstdc++6 as dpkg-shlibdeps computes it" grep -Eq '(^|, )libstdc\+\+6 \(>= [0-9]' <<<"$depends"
check "Depends has libc6 as dpkg-shlibdeps computes it" grep -Eq '(^|, )libc6 \(>= [0-9]' <<<"$depends"
check "no dependency is written by hand" bash -c '! grep -rq "CPACK_DEBIAN_PACKAGE_DEPENDS" packaging/ CMakeLists.txt'
check "Maintainer, Section and Description are set" \
  test -n "$(field Maintainer)" -a -n "$(field Section)" -a -n "$(field Description)"

# What a user runs, simulated: every dependency is a package apt knows.
check "apt would install the package with its dependencies" \
  bash -c 'apt-get install -s "$1" 2>&1 | grep -q "^Inst stickbridge "' _ "$deb"

lintian_out=$(lintian --display-info "$deb" 2>&1 | grep -v '^running with root privileges')
lintian_rc=${PIPESTATUS[0]}
echo "  lintian: $(grep -c '^E:' <<<"$lintian_out") errors, $(grep -c '^W:' <<<"$lintian_out") warnings, $(grep -c '^I:' <<<"$lintian_out") infos"
grep -E '^[EWI]:' <<<"$lintian_out" | sed 's/^/  lintian /'
check "lintian reports no error" bash -c '[ "$1" -le 1 ] && ! grep -q "^E:" <<<"$2"' _ "$lintian_rc" "$lintian_out"

root=$work/deb-root
mkdir -p "$root"
check "the package unpacks with dpkg -x" dpkg -x "$deb" "$root"
binary=$root/usr/bin/stickbridge
check "the installed binary is a stripped x86-64 ELF" bash -c 'file -b "$1" | grep -q "ELF 64-bit.*x86-64.*, stripped"' _ "$binary"
check "the man page and the changelog are gzip -9n" all_gzip_without_name_or_time \
  "$root/usr/share/man/man1/stickbridge.1.gz" "$root/usr/share/doc/stickbridge/changelog.gz"
check "the man page renders without a warning" \
  bash -c '[ -z "$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null)" ]' _ \
  "$root/usr/share/man/man1/stickbridge.1.gz"
check "the changelog's latest entry is this version" \
  bash -c 'zcat "$1" | head -1 | grep -Fxq "stickbridge ($2) unstable; urgency=medium"' _ \
  "$root/usr/share/doc/stickbridge/changelog.gz" "$version"
check "the udev rule gives the seat's user /dev/uinput" grep -Fxq \
  'KERNEL=="uinput", SUBSYSTEM=="misc", OPTIONS+="static_node=uinput", TAG+="uaccess"' \
  "$root/usr/lib/udev/rules.d/60-stickbridge-uinput.rules"
# uaccess takes effect only where the tag is set before 73-seat-late.rules runs.
rules=$(cd "$root/usr/lib/udev/rules.d" && ls)
check "the udev rule sorts before 73-seat-late.rules" test "$rules" \< 73-seat-late.rules
check "the documentation is the tree's README" cmp -s README.md "$root/usr/share/doc/stickbridge/README.md"
check "modules-load.d loads uinput" grep -Fxq uinput "$root/usr/lib/modules-load.d/stickbridge.conf"
# The version comes from the build: CMakeLists.txt states it once.
check "the installed binary's --version is the project's version" \
  test "$("$binary" --version 2>&1)" = "stickbridge $version"
# The man page is the one full reference of the options, --help and the
# README give them in brief: each option --help names is in both, and --help
# ends by pointing to the man page.
options_in_all_three() { # options_in_all_three BINARY MANPAGE
  local help page option
  help=$("$1" --help) || return 1
  page=$(LC_ALL=C MANWIDTH=80 man -l "$2" 2>/dev/null) || return 1
  grep -q 'man stickbridge' <<<"$(tail -1 <<<"$help")" || { echo "  --help does not end with the man page"; return 1; }
  for option in $(grep -oE '^ +(-[a-zA-Z], )?--[a-z-]+' <<<"$help" | grep -oE -- '--[a-z-]+'); do
    grep -qF -- "$option" <<<"$page" || { echo "  $option is not in the man page"; return 1; }
    grep -qF -- "\`$option" README.md || grep -qF -- ", $option" README.md || { echo "  $option is not in the README"; return 1; }
  done
}
check "every option of --help is in the man page and the README, and --help points to the man page" \
  options_in_all_three "$binary" "$root/usr/share/man/man1/stickbridge.1.gz"

# The user unit: systemd's own checks, the installed path of the binary, and
# the command line the program tests run.
unit=$root/usr/lib/systemd/user/stickbridge@.service
# systemd checks the unit as the user manager would load an instance of it:
# its syntax and values, that the binary is executable and that its man page
# is there. The copy points at the unpacked binary and man page, since the
# package is not installed here; its ExecStart is checked as written below.
verify_unit() { # verify_unit UNIT ROOT
  local check_dir=$work/unit-check
  mkdir -p "$check_dir/runtime" && chmod 700 "$check_dir/runtime"
  sed "s|/usr/bin/stickbridge|$2/usr/bin/stickbridge|" "$1" >"$check_dir/stickbridge@.service"
  ln -sf stickbridge@.service "$check_dir/stickbridge@ttyACM0.service"
  local out
  out=$(cd "$check_dir" && XDG_RUNTIME_DIR=$check_dir/runtime MANPATH=$2/usr/share/man \
        systemd-analyze --user verify ./stickbridge@ttyACM0.service 2>&1)
  local rc=$?
  [ -n "$out" ] && sed 's/^/  /' <<<"$out"
  [ "$rc" -eq 0 ] && [ -z "$out" ]
}
check "systemd-analyze verify accepts the user unit" verify_unit "$unit" "$root"
check "the user unit runs the packaged binary on /dev/<instance> without asking or pausing" grep -Fxq \
  'ExecStart=/usr/bin/stickbridge --port /dev/%I --quiet --no-pause --wait' "$unit"
check "the user unit restarts it on failure" grep -Fxq 'Restart=on-failure' "$unit"
check "the example controller rule is commented out and asks for the user unit" bash -c \
  'grep -v "^#" "$1" | grep -q . && exit 1; grep -Fq "ENV{SYSTEMD_USER_WANTS}+=\"stickbridge@%k.service\"" "$1"' _ \
  "$root/usr/share/doc/stickbridge/examples/71-stickbridge-controller.rules"
check "the user unit skips system users, users without /dev/uinput, and bounds its restarts" bash -c \
  'grep -Fxq "ConditionUser=!@system" "$1" && grep -Fxq "ExecCondition=/usr/bin/test -r /dev/uinput" "$1" &&
   grep -Fxq "ExecCondition=/usr/bin/test -w /dev/uinput" "$1" && grep -Eq "^StartLimitIntervalSec=[0-9]+$" "$1" &&
   grep -Eq "^StartLimitBurst=[0-9]+$" "$1"' _ "$unit"
example_rule=$root/usr/share/doc/stickbridge/examples/71-stickbridge-controller.rules
check "the README shows the example controller rule as packaged" \
  grep -Fxq "$(grep '^#SUBSYSTEM' "$example_rule")" README.md

# The udev rules as udev reads them, each against a fake device of its kind
# in a sysfs of its own (in a mount namespace, so the host's are untouched):
# no rule line is refused, and the rules give what they say. The example is
# taken as a user makes it: uncommented, with an FTDI adapter's ids.
# The tags come in no fixed order: they are shown sorted.
udev_properties() { # udev_properties RULES-DIR DEVICE: the event's tags and units, or the refused rule lines
  local out properties
  out=$(unshare -m bash tests/packaging/udev-event.sh "$1" "$2") || { echo "  udevadm test failed:"; sed 's/^/  /' <<<"$out"; return 1; }
  grep '^/etc/udev/rules.d/' <<<"$out" | sed 's/^/  refused: /'
  properties=$(sed -n '/^$/,$p' <<<"$out")
  echo "TAGS $(sed -n 's/^TAGS=//p' <<<"$properties" | tr ':' '\n' | grep . | sort | paste -sd ' ')"
  grep '^SYSTEMD_USER_WANTS=' <<<"$properties"
}
if unshare -m true 2>/dev/null; then
  user_rules=$work/user-rules
  mkdir -p "$user_rules"
  sed 's/^#SUBSYSTEM/SUBSYSTEM/; s/vvvv/0403/; s/pppp/6001/' "$example_rule" >"$user_rules/71-stickbridge-controller.rules"
  cp "$root/usr/lib/udev/rules.d/60-stickbridge-uinput.rules" "$user_rules/"
  check "udev takes the uinput rule: the seat user's tag on /dev/uinput" \
    same_text "$(udev_properties "$user_rules" uinput)" "TAGS uaccess"
  wanted=$(udev_properties "$user_rules" usb-serial)
  check "udev takes the example rule: the seat user's tag on the adapter's tty, and its user unit" \
    same_text "$wanted" "TAGS systemd uaccess
SYSTEMD_USER_WANTS=stickbridge@ttyUSB0.service"
  # Enabled for every login and asked for by the plug event, it is one unit
  # of one name, which a user manager runs once: the rule's %k is the name
  # that "systemctl --user enable stickbridge@ttyUSB0" links. (--global
  # links into /etc/systemd/user as --user does into ~/.config/systemd/user.)
  enable_root=$work/enable-root
  mkdir -p "$enable_root/usr/lib/systemd/user"
  cp "$unit" "$enable_root/usr/lib/systemd/user/"
  systemctl --global --root="$enable_root" enable stickbridge@ttyUSB0 >/dev/null 2>&1
  check "the instance enabled at login is the very unit the plug event asks for" same_text \
    "$(cd "$enable_root/etc/systemd/user/default.target.wants" && ls)" "${wanted##*SYSTEMD_USER_WANTS=}"
else
  echo "skipped: no mount namespace here (unshare -m), so udevadm test cannot be run on a fake device"
fi

# The unit's conditions as systemd runs them: an exit status of 1 to 254
# skips the unit without failing it (so Restart= does not start it again),
# 0 lets it start. A root-only file stands in for /dev/uinput.
exec_conditions_allow() { # exec_conditions_allow UNIT NODE [AS-USER-ARGS...]: exit 0, 1 (skipped) or 2 (failed)
  local unit=$1 node=$2 command rc
  shift 2
  while IFS= read -r command; do
    # shellcheck disable=SC2086 # the unit's command line, split as systemd splits it
    "$@" ${command//\/dev\/uinput/$node}
    rc=$?
    [ "$rc" -eq 0 ] && continue
    [ "$rc" -ge 1 ] && [ "$rc" -le 254 ] && return 1
    return 2
  done < <(sed -n 's/^ExecCondition=//p' "$unit")
  return 0
}
node=$work/uinput-node
: >"$node" && chmod 600 "$node" && chmod 711 "$work"
exec_conditions_allow "$unit" "$node"
check "the unit's conditions let a user who can open /dev/uinput start it" test $? -eq 0
if [ "$(id -u)" -eq 0 ]; then
  exec_conditions_allow "$unit" "$node" setpriv --reuid=65534 --regid=65534 --clear-groups
  check "the unit's conditions skip, without failing, a user who cannot open /dev/uinput" test $? -eq 1
  exec_conditions_allow "$unit" "$work/no-such-node" setpriv --reuid=65534 --regid=65534 --clear-groups
  check "the unit's conditions skip, without failing, where there is no /dev/uinput" test $? -eq 1
else
  echo "skipped: not root, so the conditions cannot be run as another user"
fi

# The maintainer scripts as dpkg runs them, with udevadm and modprobe
# replaced by stand-ins that log their arguments and answer as asked: each
# step is tried in order whether or not the one before worked, and the
# script succeeds in any case, as it must in a chroot without udevd.
control=$work/control
dpkg-deb -e "$deb" "$control"
check "the package's control files hold a postinst and a postrm, 0755" bash -c \
  '[ "$(stat -c %a "$1/postinst")" = 755 ] && [ "$(stat -c %a "$1/postrm")" = 755 ]' _ "$control"
run_maintainer_script() { # run_maintainer_script SCRIPT STAND-IN-STATUS|missing ARGS...; prints the calls
  local script=$1 status=$2 bin=$work/stand-ins
  shift 2
  rm -rf "$bin" && mkdir -p "$bin"
  if [ "$status" != missing ]; then
    local tool
    for tool in udevadm modprobe; do
      printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit %s\n' "$tool" "$bin" "$status" >"$bin/$tool"
      chmod 755 "$bin/$tool"
    done
  fi
  PATH=$bin /bin/sh "$script" "$@" >"$work/script-output" 2>&1 || { echo "  $script $* failed"; return; }
  [ -s "$work/script-output" ] && { echo "  $script $* printed:"; sed 's/^/  /' "$work/script-output"; }
  cat "$bin/calls" 2>/dev/null
}
postinst_calls="udevadm control --reload
modprobe uinput
udevadm trigger --action=change --name-match=uinput"
for status in 0 1 missing; do
  expected=$postinst_calls
  [ "$status" = missing ] && expected=
  check "postinst configure reloads the rules, loads uinput and triggers it, with tools that answer $status" \
    same_text "$(run_maintainer_script "$control/postinst" "$status" configure 1.0)" "$expected"
  expected="udevadm control --reload"
  [ "$status" = missing ] && expected=
  check "postrm remove reloads the rules, with tools that answer $status" \
    same_text "$(run_maintainer_script "$control/postrm" "$status" remove)" "$expected"
done
check "postrm upgrade leaves udevd alone (the new postinst reloads)" \
  same_text "$(run_maintainer_script "$control/postrm" 0 upgrade 1.0)" ""

if [ -e /dev/uinput ]; then
  echo "skipped: /dev/uinput exists here, so the run without uinput cannot be made"
else
  transcript=$(printf '\n\n\n' | timeout 30 "$binary" 2>"$work/stderr.txt"; echo "exit=$?")
  check "the installed binary exits 0 without uinput" test "${transcript##*exit=}" = 0
  check "the installed binary's transcript without uinput" same_text "${transcript%exit=*}" "$expected_linux"
  check "the installed binary's cause and remedy without uinput" same_text "$(cat "$work/stderr.txt")" \
    "stickbridge: open /dev/uinput: No such file or directory
stickbridge: load the uinput module: sudo modprobe uinput"
  # As the user unit runs it: no questions, no pause, no input, and the
  # exit status that makes Restart=on-failure start it again.
  transcript=$(timeout 30 "$binary" --port /dev/ttyACM0 --quiet --no-pause --wait </dev/null 2>/dev/null; echo "exit=$?")
  check "the installed binary as the user unit runs it exits 1 without uinput" test "${transcript##*exit=}" = 1
  check "the installed binary as the user unit runs it asks nothing and does not pause" same_text \
    "${transcript%exit=*}" "Starting...${expected_start#*Starting...}"
fi

# ---- The Windows zip
if [ ! -f "$toolchain" ]; then
  echo "skipped: no $toolchain, so no Windows zip to check"
  finish
fi
zip=$work/out/stickbridge-${version}-win64.zip
check "the Windows zip is named stickbridge-${version}-win64.zip" test -f "$zip"
[ -f "$zip" ] || finish

top=stickbridge-${version}-win64
check "the zip holds exactly the expected files" same_text "$(unzip -Z1 "$zip" | sort)" \
  "$top/INSTALL-Windows.txt
$top/LICENSE
$top/README.md
$top/stickbridge.exe
$top/stickbridgew.exe"
unpacked=$work/zip-root
mkdir -p "$unpacked"
check "the zip unpacks" unzip -q "$zip" -d "$unpacked"
exe=$unpacked/$top/stickbridge.exe
check "the zip's README and vJoy notes are the tree's" \
  bash -c 'cmp -s README.md "$1/README.md" && cmp -s packaging/INSTALL-Windows.txt "$1/INSTALL-Windows.txt"' _ "$unpacked/$top"
check "stickbridge.exe is a stripped x86-64 console program" \
  bash -c 'file -b "$1" | grep -q "PE32+ executable (console) x86-64.*stripped"' _ "$exe"
# The background program opens no console window: a GUI-subsystem program.
check "stickbridgew.exe is a stripped x86-64 GUI program" \
  bash -c 'file -b "$1" | grep -q "PE32+ executable (GUI) x86-64.*stripped"' _ "$unpacked/$top/stickbridgew.exe"
# Static: only DLLs that every Windows has, no libstdc++, libgcc or
# winpthread beside it.
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort | tr '\n' ' ')
echo "  imports: $imports"
check "stickbridge.exe needs no DLL but the system's" \
  bash -c '! grep -Eqv "^(kernel32|user32|msvcrt|advapi32|ws2_32|ucrtbase|api-ms-win-.*)\.dll$" < <(tr " " "\n" <<<"$1" | grep .)' _ "$imports"
imports_w=$(x86_64-w64-mingw32-objdump -p "$unpacked/$top/stickbridgew.exe" | sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort | tr '\n' ' ')
check "stickbridgew.exe needs no DLL but the system's" \
  bash -c '! grep -Eqv "^(kernel32|user32|msvcrt|advapi32|ws2_32|ucrtbase|api-ms-win-.*)\.dll$" < <(tr " " "\n" <<<"$1" | grep .)' _ "$imports_w"

# A prefix of this run's own, so nothing of a user's Wine set-up takes part,
# and no vJoyInterface.dll anywhere Wine looks.
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
trap 'wineserver -k >/dev/null 2>&1 </dev/null || true' EXIT
if wineboot -i >"$work/wineboot.log" 2>&1 </dev/null; then
  pass "a fresh Wine prefix boots"
  transcript=$(cd "$unpacked/$top" && printf '\n\n\n' | timeout 120 wine ./stickbridge.exe 2>"$work/wine.log"; echo "exit=$?")
  transcript=${transcript//$'\r'/}
  check "stickbridge.exe exits 0 under Wine without vJoy" test "${transcript##*exit=}" = 0
  check "stickbridge.exe's transcript under Wine without vJoy" same_text "${transcript%exit=*}" "$expected_wine"
  exe_version=$(cd "$unpacked/$top" && timeout 120 wine ./stickbridge.exe --version 2>>"$work/wine.log" </dev/null)
  check "stickbridge.exe's --version is the project's version" test "${exe_version//$'\r'/}" = "stickbridge $version"
else
  cat "$work/wineboot.log"
  fail "a fresh Wine prefix boots"
fi
finish
