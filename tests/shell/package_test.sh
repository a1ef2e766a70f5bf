#!/bin/sh
# The Debian package as a user gets it: build it with CPack, check what it
# holds and declares, have lintian find nothing to object to, unpack it into a
# scratch root and run the unpacked binary on the example it ships. Also lints
# the manual page sources.
#
# usage: package_test.sh BUILD_DIR SOURCE_DIR [CPACK [BUILT_BINARY]]
# Exits 77 (skipped) where the Debian tools CPack needs are missing, and
# where lintian is missing but every other check passed.
set -u

build=$(cd "${1:?build dir}" && pwd) || exit 1
src=$(cd "${2:?source dir}" && pwd) || exit 1
cpack=${3:-cpack}
built=${4:-$build/keysplit}

name=package
. "$(dirname "$0")/script_lib.sh"
require_tools "CMake's cpack, dpkg-dev and file" dpkg dpkg-deb dpkg-shlibdeps file "$cpack"

# --- the manual page sources ------------------------------------------------
for page in "$src"/man/*.[1-9]; do
  if command -v mandoc >/dev/null 2>&1; then
    out=$(mandoc -T lint "$page" 2>&1) || fail "mandoc -T lint $(basename "$page") exit status"
    [ -z "$out" ] || fail "mandoc -T lint: $out"
  fi
  if command -v groff >/dev/null 2>&1; then
    out=$(groff -man -ww -z "$page" 2>&1) || fail "groff $(basename "$page") exit status"
    [ -z "$out" ] || fail "groff -ww: $out"
  fi
done

# --- build the package -------------------------------------------------------
# Without a maintainer CPack refuses, naming what to set; with none
# configured, that is all there is to check.
if (cd "$build" && "$cpack" -G DEB -B "$work/none" -D CPACK_PACKAGE_CONTACT=) >"$work/none.log" 2>&1; then
  fail "cpack built a package that names no maintainer"
elif ! grep -q 'no maintainer to name in the package' "$work/none.log"; then
  fail "cpack without a maintainer said: $(cat "$work/none.log")"
fi
maintainer=$(sed -n 's/^set(CPACK_PACKAGE_CONTACT "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
if [ -z "$maintainer" ]; then
  exit_on_failures
  skip "no maintainer configured (set DEBFULLNAME and DEBEMAIL, or -DKEYSPLIT_MAINTAINER, and configure again)"
fi
if ! (cd "$build" && "$cpack" -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
fi
set -- "$work"/out/keysplit_*.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  cat "$work/cpack.log"
  echo "FAIL: expected one keysplit_*.deb in $work/out, found: $*"
  exit 1
fi
deb=$1
echo "package: $(basename "$deb")"

# --- control fields ----------------------------------------------------------
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = keysplit ] || fail "Package: $(field Package)"
[ -n "$version" ] && [ "$(field Version)" = "$version" ] ||
  fail "Version: '$(field Version)', project version '$version'"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture), dpkg says $arch"
[ "$(basename "$deb")" = "keysplit_${version}_$arch.deb" ] || fail "file name $(basename "$deb")"
[ "$(field Maintainer)" = "$maintainer" ] || fail "Maintainer: '$(field Maintainer)', configured '$maintainer'"
# Depends must come from dpkg-shlibdeps: without it CPack quietly builds a
# package that declares no libraries at all. A static keysplit needs none.
if file -b "$built" | grep -q 'static'; then
  [ -z "$(field Depends)" ] || fail "Depends of a static keysplit: '$(field Depends)'"
else
  field Depends | grep -Eq '(^|, )libc6 \(>= [0-9]' || fail "Depends: '$(field Depends)'"
fi
# A synopsis line, then an extended description of its own lines.
field Description >"$work/description"
summary=$(head -n 1 "$work/description")
[ -n "$summary" ] && [ ${#summary} -le 80 ] || fail "short description: '$summary'"
[ "$(wc -l <"$work/description")" -ge 3 ] || fail "no long description"
# Its paragraphs are filled: a short line inside one is a stray line break,
# which frontends that show the text as it is keep.
awk 'NR > 1 && prev != "" && prev != " ." && $0 != " ." && length(prev) < 60 { print prev; bad = 1 }
     NR > 1 { prev = $0 } END { exit bad }' "$work/description" >"$work/short" ||
  fail "a line break inside a paragraph of the description, after: $(cat "$work/short")"

# --- contents ----------------------------------------------------------------
dpkg-deb -c "$deb" >"$work/contents" || fail "dpkg-deb -c"
echo "contents:"
sed 's/^/  /' "$work/contents"
has() { # MODE PATH: one entry with these permissions, owned by root
  grep -Eq "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \\./$2\$" "$work/contents" ||
    fail "no $2 with mode $1 owned by root"
}
has -rwxr-xr-x usr/bin/keysplit
has -rwxr-xr-x usr/bin/keysplit-tree
has -rw-r--r-- usr/share/man/man1/keysplit.1.gz
has -rw-r--r-- usr/share/man/man1/keysplit-tree.1.gz
has -rw-r--r-- usr/share/man/man5/keysplit@.service.5.gz
has -rw-r--r-- usr/share/doc/keysplit/examples/.env
has -rw-r--r-- usr/share/doc/keysplit/copyright
has -rw-r--r-- usr/share/doc/keysplit/changelog.gz
has -rw-r--r-- usr/share/doc/keysplit/examples/systemd/keysplit@.service
has -rw-r--r-- usr/share/doc/keysplit/examples/systemd/keysplit@.timer
has -rw-r--r-- usr/share/doc/keysplit/examples/slurm/keysplit-array.sbatch
has -rw-r--r-- usr/share/doc/keysplit/examples/logrotate/keysplit
has -rw-r--r-- usr/share/doc/keysplit/examples/prometheus/keysplit-tree.rules.yml
awk '{print $6}' "$work/contents" | grep -v '^\./usr/' | grep . &&
  fail "entries outside /usr (listed above)"
grep -q ' \./usr/share/man/man1/keysplit\.1$' "$work/contents" &&
  fail "uncompressed manual page in the package"
grep -q 'TR_[^/]*\.txt$' "$work/contents" && fail "example outputs shipped"

# --- lintian -----------------------------------------------------------------
# Every error and warning fails the test. A tag that is wrong about this
# package is overridden in the package itself, with its reason, and shows
# below as O:. Informational tags are shown but do not fail.
lintian_missing=
if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error,warning --display-info --show-overrides "$deb" \
    >"$work/lintian" 2>"$work/lintian.err"
  status=$?
  echo "lintian $(lintian --version | sed 's/^Lintian v//'):"
  # Lintian's own grumble about running as root is no finding.
  grep -v 'running with root privileges is not recommended' "$work/lintian.err" >>"$work/lintian"
  if [ -s "$work/lintian" ]; then sed 's/^/  /' "$work/lintian"; else echo "  (nothing to report)"; fi
  [ "$status" -eq 0 ] || fail "lintian exit status $status"
  grep -Eq '^[EW]: ' "$work/lintian" && fail "lintian reports errors or warnings"
else
  lintian_missing=yes
fi

# --- unpack and use it -------------------------------------------------------
root=$work/root
dpkg -x "$deb" "$root" || fail "dpkg -x"
bin=$root/usr/bin/keysplit

changelog=$root/usr/share/doc/keysplit/changelog.gz
if [ -f "$changelog" ]; then
  gzip -dc "$changelog" | head -n 1 | grep -q "^keysplit ($version) " ||
    fail "the changelog's newest entry is not $version: $(gzip -dc "$changelog" | head -n 1)"
fi

for page in keysplit.1 keysplit-tree.1 keysplit@.service.5; do
  gz=$root/usr/share/man/man${page##*.}/$page.gz
  [ -f "$gz" ] || continue
  # Debian wants gzip -9n: best compression, no name or time in the header.
  file -b "$gz" | grep -q 'max compression' || fail "$page.gz not gzip -9: $(file -b "$gz")"
  file -b "$gz" | grep -Eq 'was "|last modified' && fail "$page.gz gzip header holds a name or time: $(file -b "$gz")"
  gzip -dc "$gz" | cmp -s - "$src/man/$page" || fail "packaged $page differs from man/$page"
  if command -v man >/dev/null 2>&1; then
    rendered=$(MANWIDTH=80 man -l "$gz" 2>"$work/man.err")
    [ -s "$work/man.err" ] && fail "man -l $page.gz: $(cat "$work/man.err")"
    printf '%s\n' "$rendered" | grep -q "^ *${page%.*}[ ,]" || fail "man -l rendered no NAME line for $page"
  fi
done

# Run the unpacked binary and the freshly built one on separate copies of the
# shipped example: both must succeed and write the same files.
if [ -x "$bin" ] && [ -f "$root/usr/share/doc/keysplit/examples/.env" ]; then
  check_example "$bin" "$root/usr/share/doc/keysplit/examples" "$built"
fi

exit_on_failures
if [ -n "$lintian_missing" ]; then
  echo "package test skipped: lintian not found (every other check passed)"
  exit 77
fi
echo "package test passed"
