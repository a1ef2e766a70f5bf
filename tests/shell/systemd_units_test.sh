#!/bin/sh
# The systemd examples as an operator sets them up: installed with the build,
# copied to /etc/systemd/system of a scratch root with the drop-in, then
# checked by systemd-analyze against that root (so ExecStart= must name the
# installed binary and Documentation= the installed manual page). Checks the
# units alone and with the drop-in, the OnFailure= handler it names, and that
# the hardening keeps the service's exposure low.
#
# usage: systemd_units_test.sh BUILD_DIR [CMAKE]
# Exits 77 (skipped) where systemd-analyze or the system's units are missing.
set -u

build=$(cd "${1:?build dir}" && pwd) || exit 1
cmake=${2:-cmake}

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd units test skipped: systemd-analyze not found (Debian's systemd package has it)"
  exit 77
fi
units=
for dir in /usr/lib/systemd/system /lib/systemd/system; do
  [ -f "$dir/sysinit.target" ] && units=$dir && break
done
if [ -z "$units" ]; then
  echo "systemd units test skipped: no system units (sysinit.target) to verify against"
  exit 77
fi

name=systemd
. "$(dirname "$0")/script_lib.sh"

root=$work/root
if ! "$cmake" --install "$build" --prefix "$root/usr" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi
# The targets, slices and sockets that every unit depends on, and the shell
# that the failure handler runs, in a merged /usr as on Debian.
mkdir -p "$root/usr/lib/systemd" "$root/etc/systemd/system" && cp -R "$units" "$root/usr/lib/systemd/" &&
  cp -L /bin/sh "$root/usr/bin/sh" && ln -s usr/bin "$root/bin" || exit 1

examples=$root/usr/share/doc/keysplit/examples/systemd
etc=$root/etc/systemd/system
cp "$examples/keysplit@.service" "$examples/keysplit@.timer" "$examples/keysplit-failure@.service" "$etc/" ||
  fail "copying the units from $examples"

instance=$(systemd-escape --path /srv/batch)
[ "$instance" = srv-batch ] || fail "systemd-escape --path /srv/batch gave '$instance'"
service=keysplit@$instance.service

# systemd-analyze checks Documentation=man:keysplit(1) with man, which then
# has to find the installed page.
man_check=--man=yes
command -v man >/dev/null 2>&1 || man_check=--man=no
verify() { # WHAT UNIT...: no complaint at all
  what=$1
  shift
  MANPATH=$root/usr/share/man systemd-analyze verify "$man_check" --root="$root" "$@" >"$work/verify" 2>&1
  status=$?
  if [ "$status" -ne 0 ] || [ -s "$work/verify" ]; then
    fail "systemd-analyze verify $what (status $status): $(cat "$work/verify")"
  else
    echo "verified $what: $*"
  fi
}

verify "without the drop-in" "$service" "keysplit@$instance.timer"

mkdir -p "$etc/keysplit@.service.d" && cp "$examples/keysplit@.service.d/local.conf" "$etc/keysplit@.service.d/" ||
  fail "copying the drop-in"
verify "with the drop-in" "$service" "keysplit@$instance.timer"

# verify does not follow OnFailure= to a unit that does not exist, so the
# handler that the drop-in names is checked by name.
handler=$(sed -n 's/^OnFailure=//p' "$etc/keysplit@.service.d/local.conf" | sed "s/%n/$service/")
[ -n "$handler" ] || fail "the drop-in sets no OnFailure="
[ -n "$handler" ] && verify "the OnFailure= handler" "$handler"

# The overall exposure that systemd rates (0 to 10) stays below 2.0, its
# "OK" band or better, so a setting dropped from the hardening shows here.
if MANPATH=$root/usr/share/man systemd-analyze security --offline=yes --threshold=19 --root="$root" \
  "$service" >"$work/security" 2>&1; then
  grep 'Overall exposure' "$work/security"
else
  cat "$work/security"
  fail "systemd-analyze security: exposure above 1.9"
fi

exit_on_failures
echo "systemd units test passed"
