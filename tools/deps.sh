#!/usr/bin/env bash
# Installs the Debian packages that building and testing keysplit need, and
# only those that are missing. With --ci also what the sanitizer build, the
# fuzz smoke and the benchmark smoke need.
set -euo pipefail

packages=(cmake make g++ libgtest-dev dpkg-dev file mandoc groff-base man-db gzip)
if [ "${1:-}" = "--ci" ]; then
  packages+=(clang libclang-rt-14-dev mawk hyperfine time python3 strace)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "deps: run as root, or install them yourself: apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
