#!/usr/bin/env bash
# Installs the Debian packages that the command at hand needs, and only those
# that are missing:
#
#   tools/deps.sh            building, the example and the tests
#   tools/deps.sh --package  also the packaging tests and building the packages
#   tools/deps.sh --ci       everything .ci/run runs: also the Clang and
#                            sanitizer builds, the format and tidy checks, the
#                            fuzz smoke and the benchmark smoke
set -euo pipefail

# A compiler, CMake with Ninja (the presets' generator, which builds on every
# core by default), GoogleTest, and mandoc, which renders the manual pages for
# the documentation tests.
packages=(g++ cmake ninja-build libgtest-dev mandoc gzip)
what="building and testing"
# lintian for the .deb, rpmbuild and rpm2archive for the RPM, systemd-analyze
# for the example units, file for the packages' and the static binary's checks.
package_packages=(dpkg-dev file lintian rpm systemd man-db groff-base)
ci_packages=(clang clang-format clang-tidy mawk hyperfine time python3 strace)
# The Slurm test's one-node cluster: the two daemons, sbatch and friends, munge.
ci_packages+=(slurmctld slurmd slurm-client munge)

case "${1:-}" in
  "") ;;
  --package)
    packages+=("${package_packages[@]}")
    what="building, testing and packaging"
    ;;
  --ci)
    packages+=("${package_packages[@]}" "${ci_packages[@]}")
    what="everything CI runs"
    ;;
  *)
    echo "usage: tools/deps.sh [--package | --ci]" >&2
    exit 2
    ;;
esac

updated=false
# Installs those of the given packages that are not installed yet.
install_missing() {
  local missing=() p status
  for p in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "deps: $what: $* already installed"
    return 0
  fi
  echo "deps: $what: installing ${missing[*]}"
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
if [ "${1:-}" = "--ci" ]; then
  # libFuzzer and the sanitizer runtimes come with the compiler-rt package of
  # the Clang that is installed, whichever version that is.
  clang_major=$(clang -dumpversion | cut -d. -f1)
  install_missing "libclang-rt-${clang_major}-dev"
fi
