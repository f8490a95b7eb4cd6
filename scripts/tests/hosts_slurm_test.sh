#!/usr/bin/env bash
# scripts/tests/hosts_slurm_test.sh BUILD_DIR
#
# scripts/run-round.sh on a Slurm cluster of two nodes and a controller, each a
# test host of scripts/testlib/hosts.sh (a network namespace with private
# /tmp, /run and home). With --out in a folder the three share, the round is
# the golden one; with --out in the controller's private /tmp, which the nodes
# cannot see, the run must say so before it submits anything (a line naming
# the node), exit 1 and leave no slice or round file.
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../testlib/hosts.sh
source "$root/scripts/testlib/hosts.sh"
hosts_need
testlib_need munged mungekey slurmctld slurmd sbatch srun squeue sinfo scancel jq
testlib_begin hosts-slurm-test
tmp=$TESTLIB_TMP
golden=$root/src/bin/vantrel-torvo-grid-merge/tests/testdata/round-result.json

fail() {
  echo "hosts-slurm-test: FAIL: $*" >&2
  exit 1
}

mkdir -m 0755 "$tmp/cluster" "$tmp/shared"
# The hosts run this checkout's scripts and programs: they see it (and the
# build folder) wherever it lies, also under /tmp.
HOSTS_SHARED="$tmp/cluster $tmp/shared $root $build" HOSTS_CGROUPS=1
hosts_start "$tmp/hosts" ctl n1 n2
hosts_slurm "$tmp/cluster" ctl n1 n2

round() {  # round OUT: run-round on the controller
  local status=0 start=$SECONDS
  hosts_exec ctl env SLURM_CONF="$SLURM_CONF" bash "$root/scripts/run-round.sh" --build "$build" \
    --engine slurm --out "$1" >"$tmp/stdout" 2>"$tmp/stderr" || status=$?
  elapsed=$((SECONDS - start))
  return "$status"
}

round "$tmp/shared/out" || fail "the shared round failed: $(cat "$tmp/stderr")"
cmp "$tmp/shared/out/round.json" "$golden" || fail "round.json differs from the golden round result"
[[ $(cat "$tmp/stdout") == $(jq -r .roundResultId "$golden") ]] || fail "printed $(cat "$tmp/stdout")"
echo "hosts-slurm-test: out shared by the nodes: exit 0 in ${elapsed} s, the golden round result"

status=0
round /tmp/round-out || status=$?
((status == 1)) || fail "out not shared: exit status $status: $(cat "$tmp/stderr")"
line=$(grep -m1 'node n[12] does not see' "$tmp/stderr") || fail "no line names the node: $(cat "$tmp/stderr")"
left=$(hosts_exec ctl find /tmp/round-out -maxdepth 1 \( -name 'slice-*.json' -o -name round.json \) -printf '%f ')
[[ -z $left ]] || fail "out not shared: left $left"
[[ -z $(hosts_exec ctl squeue -h -o %i) ]] || fail "out not shared: something was submitted"
echo "hosts-slurm-test: out not shared: exit 1 in ${elapsed} s; $line; under final names: nothing"
echo "hosts-slurm-test: passed"
