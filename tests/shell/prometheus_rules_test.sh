#!/bin/sh
# The alert rules the packages ship for keysplit-tree's metrics: promtool
# accepts them, and its rule tests (hourly samples of three trees, labelled
# as keysplit-tree writes them) show each alert firing for the tree it is
# about, at the time it should, with its text, and for no other.
#
# usage: prometheus_rules_test.sh RULES RULE_TESTS
set -u

rules=${1:?dist/prometheus/keysplit-tree.rules.yml}
tests=${2:?tests/shell/keysplit-tree.rules.test.yml}

name=prometheus-rules
. "$(dirname "$0")/script_lib.sh"
require_tools "Debian's prometheus package" promtool

promtool check rules "$rules" >"$work/check" 2>&1 || fail "promtool check rules: $(cat "$work/check")"
# The rule tests name the rules by a path relative to themselves: they must
# test this file, not another copy.
named=$(sed -n '/^rule_files:/{n;s/^  - //p;}' "$tests")
[ -n "$named" ] && [ "$(realpath "$(dirname "$tests")/$named")" = "$(realpath "$rules")" ] ||
  fail "$tests tests '$named', not $rules"
promtool test rules "$tests" >"$work/test" 2>&1 || fail "promtool test rules: $(cat "$work/test")"

exit_on_failures
echo "prometheus rules test passed"
