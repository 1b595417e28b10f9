#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test Kestrimon.
# Idempotent and quiet when nothing is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

APT_PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config git
  libboost1.81-dev nlohmann-json3-dev libssl-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libqrcodegencpp-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils chromium minisign fonts-wqy-microhei
  iproute2 procps curl ca-certificates
  clang-16 libclang-rt-16-dev
  nodejs npm
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# A machine with Node from another source (e.g. NodeSource) has node and npm without Debian's packages.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  tmp=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi

if ((${#missing[@]})); then
  echo "[setup] installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages of every package.json we own (lock files are committed).
npm_ci() {
  local dir=$1; shift
  [[ -f $dir/package.json ]] || return 0
  local stamp=$dir/node_modules/.kestrimon-lock-hash
  local want
  want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [[ -f $stamp && $(cat "$stamp") == "$want" ]]; then return 0; fi
  echo "[setup] npm ci in ${dir#$ROOT/}"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error "$@" >/dev/null)
  echo "$want" >"$stamp"
}
npm_ci "$ROOT/web"
npm_ci "$ROOT/runtime" --ignore-scripts
npm_ci "$ROOT/tests/e2e" 
npm_ci "$ROOT/tools/standin"
exit 0
