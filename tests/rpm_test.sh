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

for tool in rpmbuild rpm rpm2archive tar file "$cpack"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "rpm test skipped: $tool not found (it needs Debian's rpm package, tar and file)"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/keysplit-rpm.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# --- build the package -------------------------------------------------------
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
has -rw-r--r-- /usr/share/man/man1/keysplit.1.gz
has -rw-r--r-- /usr/share/doc/keysplit/copyright
has -rw-r--r-- /usr/share/doc/keysplit/examples/.env
has -rw-r--r-- /usr/share/doc/keysplit/examples/systemd/keysplit@.service
has -rw-r--r-- /usr/share/doc/keysplit/examples/systemd/keysplit@.timer
awk '{print $3}' "$work/files" | grep -v '^/usr/' && fail "files outside /usr (listed above)"
# Directories that the system's filesystem package owns must not be claimed.
for dir in /usr /usr/bin /usr/lib /usr/share /usr/share/doc /usr/share/man /usr/share/man/man1; do
  grep -q " $dir\$" "$work/files" && fail "the package claims $dir"
done
grep -q '/lintian/' "$work/files" && fail "Debian-only files in the RPM"
grep -q 'TR_[^/]*\.txt$' "$work/files" && fail "example outputs shipped"

# --- requirements ------------------------------------------------------------
# Shared libraries found in the binary by rpmbuild, plus rpm's own features:
# nothing else (no interpreter pulled in by a stray executable script).
rpm -qp --requires "$rpm" >"$work/requires" 2>/dev/null || fail "rpm -qp --requires"
echo "requires:"
sed 's/^/  /' "$work/requires"
grep -Ev '^(lib[^ ]+\.so\.[0-9]+(\([^)]*\))*|rtld\(GNU_HASH\)|rpmlib\([A-Za-z]+\) <= [0-9.-]+)$' \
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
run() { # BINARY DIR
  cp -R "$examples" "$2" || return 1
  (cd "$2" && env -u TXT_DIR "$1" >"$2.stdout" 2>"$2.stderr" </dev/null)
  echo $? >"$2.status"
}
if [ -x "$root/usr/bin/keysplit" ] && [ -f "$examples/.env" ]; then
  run "$root/usr/bin/keysplit" "$work/installed"
  run "$built" "$work/built"
  [ "$(cat "$work/installed.status")" = 0 ] || fail "unpacked binary exit status $(cat "$work/installed.status")"
  grep -Eqx '[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} - Archivos procesados correctamente\.' \
    "$work/installed.stdout" || fail "unpacked binary said: $(cat "$work/installed.stdout")"
  [ -s "$work/installed.stderr" ] && fail "unpacked binary wrote to stderr: $(cat "$work/installed.stderr")"
  find "$work/installed" -name 'TR_*.txt' | grep -q . || fail "unpacked binary wrote no TR_*.txt"
  diff -r "$work/built" "$work/installed" >"$work/diff" ||
    fail "unpacked and built binaries differ on the example: $(cat "$work/diff")"
else
  fail "no usr/bin/keysplit or example in the unpacked package"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "rpm test passed"
