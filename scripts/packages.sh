# Installs the Debian packages a script needs when they are missing.
# Sourced by the other scripts; needs root or sudo only when something is missing.

ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# What building the program needs (libcli11-dev: the option parser, header-only,
# also used by the mingw cross build).
BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libevdev-dev libcli11-dev)
