#!/usr/bin/env bash
# scripts/lorvic-fanout.sh on one engine at a small size must print the bytes
# of the unsharded run, in JSON and as a table; a shard that fails must fail
# the whole fan-out. The ssh engine gets a throw-away sshd on 127.0.0.1, the
# Slurm engine a throw-away single-node cluster (scripts/testlib/); both are
# stopped and every file removed at exit, also when the test fails.
#
#   scripts/tests/lorvic_fanout_test.sh parallel|ssh|slurm LORVIC_BINARY
set -euo pipefail
engine=${1:?engine}
lorvic=${2:?lorvic binary}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
data=$root/src/bin/lorvic/testdata
# shellcheck source=../testlib/sshd.sh
source "$root/scripts/testlib/sshd.sh"
# shellcheck source=../testlib/slurm.sh
source "$root/scripts/testlib/slurm.sh"

# Exit 77 (skipped) on a machine without what the engine needs.
testlib_need parallel
case $engine in
  ssh) testlib_need /usr/sbin/sshd ssh ssh-keygen rsync ;;
  slurm) testlib_need munged mungekey slurmctld slurmd sbatch sinfo scancel ;;
esac
if [[ $engine == slurm && $(id -u) != 0 ]]; then
  echo "skipped: the throw-away Slurm cluster needs root"
  exit 77
fi

testlib_begin "lorvic-fanout-test-$engine"
tmp=$TESTLIB_TMP
fanout_args=(--engine "$engine" --lorvic "$lorvic")
case $engine in
  parallel) ;;
  ssh)
    sshd_start "$tmp/sshd"
    fanout_args+=(--hosts "2/$SSHD_HOST")
    ;;
  slurm)
    slurm_start "$tmp/slurm"
    fanout_args+=(--workdir "$tmp/shared")
    ;;
  *) echo "unknown engine $engine" >&2; exit 2 ;;
esac
fanout() {
  if [[ $engine == ssh ]]; then sshd_ensure_run_dir; fi
  "$root/scripts/lorvic-fanout.sh" "${fanout_args[@]}" "$@"
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cd "$tmp"
for case in "sma_rsi 40 3" "short_atr 25 4"; do
  read -r script universe shards <<<"$case"
  "$lorvic" run "$data/$script.lvc" --bars "$data/bars.csv" --universe "$universe" >want.json
  "$lorvic" run "$data/$script.lvc" --bars "$data/bars.csv" --universe "$universe" \
    --format table >want.txt
  fanout --shards "$shards" "$data/$script.lvc" "$data/bars.csv" "$universe" >got.json 2>log.txt ||
    { cat log.txt >&2; fail "$engine: $script did not fan out"; }
  cmp -s want.json got.json || fail "$engine: $script JSON differs from the unsharded run"
  grep -q '^lorvic-fanout: verified: ' log.txt || fail "$engine: no verification reported"
  fanout --shards "$shards" --format table --sample all "$data/$script.lvc" "$data/bars.csv" \
    "$universe" >got.txt 2>log.txt ||
    { cat log.txt >&2; fail "$engine: $script table did not fan out"; }
  cmp -s want.txt got.txt || fail "$engine: $script table differs from the unsharded run"
  echo "ok: $engine $script, $shards shards"
done

# 30 bars are too few for a backtest: every shard fails, and so must the whole.
head -n 31 "$data/bars.csv" >short.csv
if fanout --shards 2 "$data/sma_rsi.lvc" short.csv 6 >out.txt 2>log.txt; then
  fail "$engine: a failing shard passed"
fi
[[ ! -s out.txt ]] || fail "$engine: a failed fan-out printed a result"
echo "ok: $engine refuses failed shards"
