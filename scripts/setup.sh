#!/usr/bin/env bash
# Installs what Quillbridge needs on Debian 12 (quietly skipped when already present)
# and builds it. Sourced by scripts/run and scripts/test; usable alone.
set -euo pipefail

TOVI_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TOVI_BUILD=${TOVI_BUILD:-$TOVI_ROOT/build}

# ccache keys on absolute paths unless told a base: with the clone's parent as the base (and the
# build directory's own path left out of the key), a second clone on the same machine, such as
# a CI checkout, reuses the objects the first one compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$TOVI_ROOT")}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# The S3 test peer (moto_server) comes with the machine's Python (pyenv); a login shell, or one
# with another HOME, may not have its shims on PATH: they are looked for in PYENV_ROOT, in
# ~/.pyenv and in the pyenv of the user's own home directory.
if ! command -v moto_server >/dev/null 2>&1; then
  for shims in ${PYENV_ROOT:+"$PYENV_ROOT/shims"} "$HOME/.pyenv/shims" \
    "$(getent passwd "$(id -u)" | cut -d: -f6)/.pyenv/shims"; do
    if [ -x "$shims/moto_server" ]; then
      export PATH="$shims:$PATH"
      break
    fi
  done
  command -v moto_server >/dev/null 2>&1 ||
    echo "setup.sh: moto_server is not on PATH; the S3 cases and the how-to need it" >&2
fi

TOVI_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libcurl4-openssl-dev libssl-dev libxml2-dev nlohmann-json3-dev
  liblmdb-dev lmdb-utils libzstd-dev zlib1g-dev libfarmhash-dev librust-blake3-dev
  libfuse3-dev fuse3 libcli11-dev libfmt-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  attr rsync nginx curl openssl python3
)
# The npm test peers (Azurite) need node and npm; Debian's packages serve when the machine
# has none of its own.
command -v node >/dev/null 2>&1 || TOVI_PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || TOVI_PACKAGES+=(npm)

tovi_install_packages() {
  local missing=()
  local p
  for p in "${TOVI_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
  tovi_install_peers
}

# The npm packages the tests start as peers (tests/peers/package.json, pinned by its lock file).
tovi_install_peers() {
  local peers=$TOVI_ROOT/tests/peers
  if [ ! -x "$peers/node_modules/.bin/azurite-blob" ]; then
    echo "Installing the npm test peers into $peers/node_modules"
    npm ci --prefix "$peers" --no-audit --no-fund --loglevel=error >/dev/null
  fi
}

# tovi_build DIR [--target TARGET] [cmake options...]
tovi_build() {
  local dir=$1
  shift
  local target=()
  if [ "${1:-}" = --target ]; then
    target=(--target "$2")
    shift 2
  fi
  cmake -S "$TOVI_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" --parallel "$(nproc)" "${target[@]}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  tovi_install_packages
  tovi_build "$TOVI_BUILD"
fi
