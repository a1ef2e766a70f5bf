#!/bin/sh
# keysplit-tree's metrics as Debian's node exporter serves them: the figures
# of two trees, in two .prom files of one collector directory, come out as
# one family per figure with a series per tree, told apart by the label
# "tree" (one of whose values needs the text format's escapes), with no
# error from the collector. One file is in the directory itself, the other a
# link there to a file elsewhere, as keysplit-tree(1) has the data's owner
# write it; a file in a subdirectory is not read, which is why the manual
# page does not suggest one. The exporter listens on the loopback address
# only, with every collector but the text-file one off.
#
# The two files are written here by hand, in the form keysplit-tree
# --metrics writes: the same names, help texts and types, one sample each,
# labelled with the tree.
#
# usage: node_exporter_test.sh
set -u

name=node-exporter
. "$(dirname "$0")/script_lib.sh"
PATH=$PATH:/usr/sbin:/sbin
require_tools "Debian's prometheus-node-exporter package" prometheus-node-exporter
require_tools "python3, to fetch the figures" python3

collector=$work/collector
mkdir -p "$collector/below" "$work/owner" || exit 1

# The figures of one run over TREE (already escaped for a label value),
# written to FILE.
write_metrics() { # FILE TREE SUCCESS FAILED
  label="{tree=\"$2\"}"
  cat >"$1" <<EOF
# HELP keysplit_tree_directories Working directories of the last run.
# TYPE keysplit_tree_directories gauge
keysplit_tree_directories$label 12
# HELP keysplit_tree_failed_directories Directories of the last run that did not succeed, those never run included.
# TYPE keysplit_tree_failed_directories gauge
keysplit_tree_failed_directories$label $4
# HELP keysplit_tree_duration_seconds How long the last run took.
# TYPE keysplit_tree_duration_seconds gauge
keysplit_tree_duration_seconds$label 1.250
# HELP keysplit_tree_last_run_timestamp_seconds When the last run ended, in seconds since the epoch.
# TYPE keysplit_tree_last_run_timestamp_seconds gauge
keysplit_tree_last_run_timestamp_seconds$label 1797580800.000
# HELP keysplit_tree_last_run_success 1 when every directory of the last run succeeded, else 0.
# TYPE keysplit_tree_last_run_success gauge
keysplit_tree_last_run_success$label $3
EOF
}
write_metrics "$collector/keysplit-tree-data.prom" /srv/data 1 0
# The name /srv/east "new"\x, a line feed, then y: a quote, a backslash and
# a line feed, escaped as the text format has them.
east='/srv/east \"new\"\\x\ny'
write_metrics "$work/owner/keysplit-tree.prom" "$east" 0 3
ln -s "$work/owner/keysplit-tree.prom" "$collector/keysplit-tree-east.prom" || exit 1
write_metrics "$collector/below/keysplit-tree-below.prom" /srv/below 1 0

# A port below the usual ephemeral range that nothing listens on now; should
# another take it first, the exporter ends and the next port is tried.
in_use=$(awk 'NR > 1 { split($2, a, ":"); print a[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null)
port=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 10000))
exporter=
trap 'kill $exporter 2>/dev/null; rm -rf "$work"' EXIT
fetch() {
  python3 -c 'import sys, urllib.request
sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=2).read().decode())' \
    "http://127.0.0.1:$port/metrics" >"$work/metrics" 2>"$work/fetch.err"
}
for attempt in 1 2 3; do
  port=$((port + 1))
  while printf '%s\n' "$in_use" | grep -qx "$(printf '%04X' "$port")"; do port=$((port + 1)); done
  prometheus-node-exporter --web.listen-address="127.0.0.1:$port" --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory="$collector" --web.disable-exporter-metrics \
    >"$work/exporter.log" 2>&1 &
  exporter=$!
  tries=100
  until fetch; do
    kill -0 "$exporter" 2>/dev/null || break
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || break
    sleep 0.1
  done
  [ -s "$work/metrics" ] && break
  kill "$exporter" 2>/dev/null
  wait "$exporter"
  exporter=
done
if [ ! -s "$work/metrics" ]; then
  echo "FAIL: no figures from the node exporter: $(cat "$work/fetch.err")"
  cat "$work/exporter.log"
  exit 1
fi

for metric in keysplit_tree_directories keysplit_tree_failed_directories keysplit_tree_duration_seconds \
  keysplit_tree_last_run_timestamp_seconds keysplit_tree_last_run_success; do
  [ "$(grep -c "^# TYPE $metric gauge\$" "$work/metrics")" = 1 ] || fail "$metric: not one gauge family"
  for tree in /srv/data "$east"; do
    grep -qF "$metric{tree=\"$tree\"} " "$work/metrics" || fail "no $metric for the tree $tree"
  done
done
grep -qxF 'keysplit_tree_last_run_success{tree="/srv/data"} 1' "$work/metrics" ||
  fail "/srv/data's success is not 1"
grep -qxF "keysplit_tree_last_run_success{tree=\"$east\"} 0" "$work/metrics" ||
  fail "the escaped tree's success is not 0"
grep -q 'tree="/srv/below"' "$work/metrics" && fail "a file in a subdirectory was read"
grep -qx 'node_textfile_scrape_error 0' "$work/metrics" ||
  fail "the collector reports an error: $(grep '^node_textfile' "$work/metrics"; cat "$work/exporter.log")"

[ "$failures" -eq 0 ] || { echo "the node exporter served:"; grep -v '^#' "$work/metrics"; }
exit_on_failures
echo "node exporter test passed"
