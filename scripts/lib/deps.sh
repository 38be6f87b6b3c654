# shellcheck shell=bash
# Sourced by scripts/demo and scripts/test: the Debian 12 packages the build needs, installed only
# when one is missing, so a prepared machine pays nothing.

# One place for the list. clang and its runtime are for the fuzz targets.
ORUTRANSPORT_DEB_PACKAGES=(
  g++
  cmake
  make
  ninja-build
  libboost-dev
  libboost-system-dev
  libboost-thread-dev
  libboost-date-time-dev
  libgtest-dev
  googletest
  clang
  libclang-rt-14-dev
)

orutransport_missing_packages() {
  local pkg
  for pkg in "${ORUTRANSPORT_DEB_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      printf '%s\n' "$pkg"
    fi
  done
}

orutransport_install_deps() {
  if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
    echo "deps: no dpkg/apt-get here; assuming the tools and libraries are installed" >&2
    return 0
  fi
  local missing
  mapfile -t missing < <(orutransport_missing_packages)
  if [ "${#missing[@]}" -eq 0 ]; then
    echo "deps: all ${#ORUTRANSPORT_DEB_PACKAGES[@]} packages present"
    return 0
  fi
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "deps: missing ${missing[*]}, and not root without sudo; install them and rerun" >&2
      return 1
    fi
    sudo=(sudo)
  fi
  echo "deps: installing ${missing[*]}"
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Configures a build folder. A folder configured before keeps its generator; a new one gets Ninja.
orutransport_configure() {
  local src="$1" dir="$2"
  shift 2
  local generator=()
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    generator=(-G Ninja)
  fi
  cmake -S "$src" -B "$dir" "${generator[@]}" "$@"
}
