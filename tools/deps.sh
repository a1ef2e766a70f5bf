#!/usr/bin/env bash
# Installs the Debian packages that building, testing and packaging keysplit
# need, and only those that are missing. With --ci also what the Clang and
# sanitizer builds, the format and tidy checks, the fuzz smoke and the
# benchmark smoke need.
set -euo pipefail

packages=(cmake make g++ libgtest-dev dpkg-dev file mandoc groff-base man-db gzip)
# The package tests: lintian for the .deb, rpmbuild and rpm2archive for the
# RPM, systemd-analyze for the example units.
packages+=(lintian rpm systemd)
ci=false
if [ "${1:-}" = "--ci" ]; then
  ci=true
  packages+=(clang clang-format clang-tidy mawk hyperfine time python3 strace)
  # The Slurm test's one-node cluster: the two daemons, sbatch and friends, munge.
  packages+=(slurmctld slurmd slurm-client munge)
fi

updated=false
# Installs those of the given packages that are not installed yet.
install_missing() {
  local missing=() p status
  for p in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "deps: run as root, or install them yourself: apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ! $updated; then
    apt-get update -q
    updated=true
  fi
  apt-get install -y -q --no-install-recommends "${missing[@]}"
}

install_missing "${packages[@]}"
if $ci; then
  # libFuzzer and the sanitizer runtimes come with the compiler-rt package of
  # the Clang that is installed, whichever version that is.
  clang_major=$(clang -dumpversion | cut -d. -f1)
  install_missing "libclang-rt-${clang_major}-dev"
fi
