# Shared by the shell tests; sourced once the script has set `name`. Gives
# require_tools() that skips the test where its tools are missing, a scratch
# directory $work removed at exit, fail() that counts failures,
# exit_on_failures() that ends the test when there were any, and
# check_example() for an unpacked package.

# Ends the test as skipped (status 77) with its reason, one line that the
# test command's summary lists (tools/skipped_tests.sh).
# usage: skip REASON
skip() {
  printf '%s test skipped: %s\n' "$name" "$1"
  exit 77
}

# Ends the test as skipped unless every tool after the first argument is
# found; the first says what provides them.
# usage: require_tools "WHAT PROVIDES THEM" TOOL...
require_tools() {
  provides=$1
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool not found (it needs $provides)"
  done
}

# Ends the test as skipped unless this process, root, can become the user
# nobody: a container's root may have no other user, or may not set groups.
# WHY says what the test needs another user for.
# usage: require_other_user WHY
require_other_user() {
  require_tools "util-linux" setpriv
  if ! out=$(setpriv --reuid=nobody --regid=nogroup --clear-groups true 2>&1); then
    skip "$1, and root cannot become the user nobody here: $(printf '%s\n' "$out" | head -n 1)"
  fi
}

work=$(mktemp -d "${TMPDIR:-/tmp}/keysplit-$name.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

# A log line's timestamp, which the tests show as TS.
ts='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
# Prints the FILEs (or standard input) with every timestamp shown as TS.
masked() { sed -E "s/$ts/TS/" "$@"; }

failures=0
fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}

exit_on_failures() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
  fi
}

# Runs an unpacked binary and the freshly built one on separate copies of the
# example a package ships: both must succeed with the success line, write
# nothing to standard error, and leave the same files.
# usage: check_example UNPACKED_BINARY EXAMPLES_DIR BUILT_BINARY
check_example() {
  for run in "installed:$1" "built:$3"; do
    dir=$work/${run%%:*}
    cp -R "$2" "$dir" || return 1
    (cd "$dir" && env -u TXT_DIR "${run#*:}" >"$dir.stdout" 2>"$dir.stderr" </dev/null)
    echo $? >"$dir.status"
  done
  [ "$(cat "$work/installed.status")" = 0 ] ||
    fail "unpacked binary exit status $(cat "$work/installed.status")"
  grep -Eqx "$ts - Archivos procesados correctamente\\." \
    "$work/installed.stdout" || fail "unpacked binary said: $(cat "$work/installed.stdout")"
  [ -s "$work/installed.stderr" ] && fail "unpacked binary wrote to stderr: $(cat "$work/installed.stderr")"
  find "$work/installed" -name 'TR_*.txt' | grep -q . || fail "unpacked binary wrote no TR_*.txt"
  diff -r "$work/built" "$work/installed" >"$work/diff" ||
    fail "unpacked and built binaries differ on the example: $(cat "$work/diff")"
}

# Prints the lines of the fenced block that follows the line <!-- MARKER --> in
# a Markdown FILE, so that a test runs what the document shows.
# usage: marked_block FILE MARKER
marked_block() {
  awk -v marker="<!-- $2 -->" '
    $0 == marker { marked = 1; next }
    marked && !inside && /^```/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }
  ' "$1"
}

# Prints the example block of a manual page marked by the roff comments
# '.\" <NAME>' and '.\" </NAME>' as a reader sees it: without the requests
# around it, the page's escapes for "-", quotes, "^" and "\" taken back.
# usage: page_block PAGE NAME
page_block() {
  # Through the environment: awk -v would take the backslashes as escapes.
  first=".\\\" <$2>" last=".\\\" </$2>" awk '
    index($0, ENVIRON["first"]) == 1 { marked = 1; next }
    index($0, ENVIRON["last"]) == 1 { exit }
    marked && !/^\.(EX|EE)$/ { print }
  ' "$1" | sed 's/\\-/-/g; s/\\(aq/'"'"'/g; s/\\(dq/"/g; s/\\(ha/^/g; s/\\e/\\/g'
}

# Prints the command of a crontab line as cron runs it: the five time fields
# go, the first "%" not escaped by a backslash ends the command (the rest
# would be its standard input), and "\%" stands for "%".
# usage: cron_command LINE
cron_command() {
  printf '%s\n' "$1" | awk '{
    for (f = 0; f < 5; f++) sub(/^[ \t]*[^ \t]+/, "")
    sub(/^[ \t]+/, "")
    out = ""
    for (i = 1; i <= length($0); i++) {
      c = substr($0, i, 1)
      if (c == "\\" && substr($0, i + 1, 1) == "%") { out = out "%"; i++; continue }
      if (c == "%") break
      out = out c
    }
    print out
  }'
}

# Runs COMMAND as cron runs a job: /bin/sh -c in the home directory HOME,
# with cron's few variables and nothing else, no standard input. Sets
# $status, and $work/cron.out and $work/cron.err.
# usage: cron_run HOME COMMAND [PREFIX...]
cron_run() {
  home=$1 command=$2
  shift 2
  (cd "$home" && exec "$@" env -i HOME="$home" LOGNAME="$(id -un)" SHELL=/bin/sh PATH=/usr/bin:/bin \
    /bin/sh -c "$command") >"$work/cron.out" 2>"$work/cron.err" </dev/null
  status=$?
}

# Checks that the man page PAGE shows LINE as it is, in its examples.
# usage: page_shows PAGE LINE
page_shows() {
  command -v mandoc >/dev/null 2>&1 || return 0
  mandoc -T ascii "$1" | sed 's/.\x08//g' | grep -qF -- "$2" || fail "$(basename "$1") does not show: $2"
}
