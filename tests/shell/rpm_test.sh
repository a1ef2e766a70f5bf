#!/bin/sh
# The RPM as a Red Hat-family machine gets it: build it with CPack, check its
# header, file list and requirements, unpack it into a scratch root and run
# the unpacked binary on the example it ships.
#
# usage: rpm_test.sh BUILD_DIR [CPACK [BUILT_BINARY]]
# Exits 77 (skipped) where rpmbuild and its tools are missing.
set -u

build=$(cd "${1:?build dir}" && pwd) || exit 1
cpack=${2:-cpack}
built=${3:-$build/keysplit}

name=rpm
. "$(dirname "$0")/script_lib.sh"
require_tools "Debian's rpm package, tar and file" rpmbuild rpm rpm2archive tar file "$cpack"

# --- build the package -------------------------------------------------------
grep -q '^set(CPACK_PACKAGE_CONTACT "[^"]' "$build/CPackConfig.cmake" ||
  skip "no maintainer configured (set DEBFULLNAME and DEBEMAIL, or -DKEYSPLIT_MAINTAINER, and configure again)"
if ! (cd "$build" && "$cpack" -G RPM -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack -G RPM"
  exit 1
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
arch=$(rpm --eval '%{_arch}')
rpm=$work/out/keysplit-$version-1.$arch.rpm
if [ ! -f "$rpm" ]; then
  cat "$work/cpack.log"
  echo "FAIL: no $(basename "$rpm") in $work/out:" "$work"/out/*.rpm
  exit 1
fi
echo "package: $(basename "$rpm")"

# --- header ------------------------------------------------------------------
tag() { rpm -qp --qf "%{$1}" "$rpm" 2>/dev/null; }
[ "$(tag NAME)" = keysplit ] || fail "Name: $(tag NAME)"
[ "$(tag VERSION)" = "$version" ] || fail "Version: $(tag VERSION), project version $version"
[ "$(tag LICENSE)" = MIT ] || fail "License: $(tag LICENSE)"
[ -n "$(tag SUMMARY)" ] || fail "no Summary"
tag DESCRIPTION | grep -q '^keysplit is a batch tool' || fail "Description: $(tag DESCRIPTION)"

# --- files -------------------------------------------------------------------
rpm -qp --qf '[%{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILENAMES}\n]' "$rpm" \
  >"$work/files" 2>"$work/rpm.err" || fail "rpm -qp: $(cat "$work/rpm.err")"
echo "files:"
sed 's/^/  /' "$work/files"
has() { # MODE PATH: one entry with these permissions, owned by root
  grep -qxe "$1 root:root $2" "$work/files" || fail "no $2 with mode $1 owned by root"
}
has -rwxr-xr-x /usr/bin/keysplit
has -rwxr-xr-x /usr/bin/keysplit-tree
has -rw-r--r-- /usr/share/man/man1/keysplit.1.gz
has -rw-r--r-- /usr/share/man/man1/keysplit-tree.1.gz
has -rw-r--r-- /usr/share/man/man5/keysplit@.service.5.gz
has -rw-r--r-- /usr/share/doc/keysplit/copyright
has -rw-r--r-- /usr/share/doc/keysplit/examples/.env
has -rw-r--r-- /usr/share/doc/keysplit/examples/systemd/keysplit@.service
has -rw-r--r-- /usr/share/doc/keysplit/examples/systemd/keysplit@.timer
has -rw-r--r-- /usr/share/doc/keysplit/examples/slurm/keysplit-array.sbatch
has -rw-r--r-- /usr/share/doc/keysplit/examples/logrotate/keysplit
has -rw-r--r-- /usr/share/doc/keysplit/examples/prometheus/keysplit-tree.rules.yml
awk '{print $3}' "$work/files" | grep -v '^/usr/' && fail "files outside /usr (listed above)"
# Directories that the system's filesystem package owns must not be claimed.
for dir in /usr /usr/bin /usr/lib /usr/share /usr/share/doc /usr/share/man /usr/share/man/man1 /usr/share/man/man5; do
  grep -q " $dir\$" "$work/files" && fail "the package claims $dir"
done
grep -q '/lintian/' "$work/files" && fail "Debian-only files in the RPM"
grep -q 'TR_[^/]*\.txt$' "$work/files" && fail "example outputs shipped"

# --- requirements ------------------------------------------------------------
# Shared libraries found in the binaries by rpmbuild (the dynamic loader
# among them: keysplit-tree's built-in C++ runtime asks it for thread-local
# storage) and rpm's own features: nothing else (no interpreter pulled in by
# a stray executable script).
rpm -qp --requires "$rpm" >"$work/requires" 2>/dev/null || fail "rpm -qp --requires"
echo "requires:"
sed 's/^/  /' "$work/requires"
grep -Ev '^((lib|ld-linux)[^ ]+\.so\.[0-9]+(\([^)]*\))*|rtld\(GNU_HASH\)|rpmlib\([A-Za-z]+\) <= [0-9.-]+)$' \
  "$work/requires" && fail "unexpected requirements (listed above)"
if file -b "$built" | grep -q 'static'; then
  grep -q '\.so\.' "$work/requires" && fail "a static keysplit requires shared libraries"
else
  grep -q '^libc\.so\.6' "$work/requires" || fail "no libc.so.6 among the requirements"
fi

# --- unpack and use it -------------------------------------------------------
root=$work/root
mkdir "$root" && rpm2archive - <"$rpm" | tar -xzf - -C "$root" || fail "unpacking with rpm2archive"
examples=$root/usr/share/doc/keysplit/examples
if [ -x "$root/usr/bin/keysplit" ] && [ -f "$examples/.env" ]; then
  check_example "$root/usr/bin/keysplit" "$examples" "$built"
else
  fail "no usr/bin/keysplit or example in the unpacked package"
fi

exit_on_failures
echo "rpm test passed"
