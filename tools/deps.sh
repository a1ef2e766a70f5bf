#!/usr/bin/env bash
# Installs the Debian packages that the commands at hand need, and only those
# that are missing; options add to the first line and may be combined:
#
#   tools/deps.sh            building, the example and the tests
#   tools/deps.sh --deb      also building the .deb (cpack -G DEB)
#   tools/deps.sh --rpm      also building the RPM (cpack -G RPM)
#   tools/deps.sh --slurm    also the one-node Slurm cluster of the Slurm test
#   tools/deps.sh --prometheus  also promtool and the node exporter of the
#                            metrics tests
#   tools/deps.sh --package  also the packaging tests (both packages, lintian,
#                            systemd-analyze, man)
#   tools/deps.sh --ci       everything .ci/run runs: all of the above, the
#                            Clang and sanitizer builds, the format and tidy
#                            checks, the fuzz smoke and the benchmark smoke
set -euo pipefail

# A compiler, CMake with Ninja (the presets' generator, which builds on every
# core by default), GoogleTest, mandoc, which renders the manual pages for
# the documentation tests, and logrotate for the README's snippet. Every
# package comes without its Recommends; logrotate Depends on a scheduler
# (cron | anacron | cron-daemon | systemd-sysv), so where none is installed,
# as in a minimal chroot, apt brings cron: installed, not started there.
packages=(g++ cmake ninja-build libgtest-dev mandoc gzip logrotate)
what="building and testing"
# CPack's DEB generator asks file what each installed file is, and
# dpkg-shlibdeps (dpkg-dev) for the libraries the binary needs.
deb_packages=(dpkg-dev file)
# rpmbuild, which scans the binary for its requirements with file.
rpm_packages=(rpm file)
# The Slurm test's one-node cluster: the two daemons, sbatch and friends, munge.
slurm_packages=(slurmctld slurmd slurm-client munge)
# The metrics tests: promtool (in prometheus) for the alert rules, and the
# node exporter that serves keysplit-tree's figures. Both packages are
# services that Debian starts where systemd runs; the tests start their own
# exporter on the loopback address and need neither service running
# (systemctl disable --now prometheus prometheus-node-exporter).
prometheus_packages=(prometheus prometheus-node-exporter)
# The packaging tests: both packages, lintian for the .deb, rpm2archive
# (rpm) to unpack the RPM, systemd-analyze for the example units, man for
# the installed pages.
package_packages=("${deb_packages[@]}" "${rpm_packages[@]}" lintian systemd man-db groff-base)
ci_packages=("${package_packages[@]}" "${slurm_packages[@]}" "${prometheus_packages[@]}")
ci_packages+=(clang clang-format clang-tidy mawk hyperfine time python3 strace)

ci=false
for option in "$@"; do
  case $option in
    --deb) packages+=("${deb_packages[@]}") what+=", the .deb" ;;
    --rpm) packages+=("${rpm_packages[@]}") what+=", the RPM" ;;
    --slurm) packages+=("${slurm_packages[@]}") what+=", the Slurm test" ;;
    --prometheus) packages+=("${prometheus_packages[@]}") what+=", the metrics tests" ;;
    --package) packages+=("${package_packages[@]}") what+=", the packaging tests" ;;
    --ci)
      packages+=("${ci_packages[@]}")
      what="everything CI runs"
      ci=true
      ;;
    *)
      echo "usage: tools/deps.sh [--deb] [--rpm] [--slurm] [--prometheus] [--package] [--ci]" >&2
      exit 2
      ;;
  esac
done
# Each package once, in the order first named (no process substitution: it
# needs /dev/fd, which a chroot without /proc lacks).
declare -A seen=()
unique=()
for p in "${packages[@]}"; do
  [ -n "${seen[$p]:-}" ] || unique+=("$p")
  seen[$p]=1
done
packages=("${unique[@]}")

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
if $ci; then
  # libFuzzer and the sanitizer runtimes come with the compiler-rt package of
  # the Clang that is installed, whichever version that is.
  clang_major=$(clang -dumpversion | cut -d. -f1)
  install_missing "libclang-rt-${clang_major}-dev"
fi
