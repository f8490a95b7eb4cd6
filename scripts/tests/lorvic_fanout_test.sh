#!/usr/bin/env bash
# scripts/lorvic-fanout.sh on one engine at a small size must print the bytes
# of the unsharded run, in JSON and as a table (on the parallel engine for a
# table of run's output options as well), print run's warnings once naming the
# user's script, show progress only on a terminal, and take every option of
# `lorvic run` in its help; a shard that fails must fail the whole fan-out. The ssh engine gets a throw-away sshd on 127.0.0.1, the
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

# Statistics and the probability of overfitting: the shards' figures merge
# into the unsharded bytes, and the merged result verifies.
"$lorvic" run "$data/sma_rsi.lvc" --bars "$data/bars.csv" --universe 24 --objective sharpe \
  --pbo=4 >want.json
fanout --shards 3 --objective sharpe --pbo=4 "$data/sma_rsi.lvc" "$data/bars.csv" 24 >got.json \
  2>log.txt || { cat log.txt >&2; fail "$engine: --objective --pbo did not fan out"; }
cmp -s want.json got.json || fail "$engine: --objective --pbo JSON differs from the unsharded run"
grep -q '^lorvic-fanout: verified: ' log.txt || fail "$engine: --pbo result not verified"
echo "ok: $engine --objective sharpe --pbo=4, 3 shards"

# 30 bars are too few for a backtest: the run here fails first, once, with
# run's own words, and nothing is printed.
head -n 31 "$data/bars.csv" >short.csv
"$lorvic" run "$data/sma_rsi.lvc" --bars short.csv --universe 6 >/dev/null 2>want.log && fail "30 bars ran"
if fanout --shards 2 "$data/sma_rsi.lvc" short.csv 6 >out.txt 2>log.txt; then
  fail "$engine: too few bars passed"
fi
[[ ! -s out.txt ]] || fail "$engine: a failed fan-out printed a result"
cmp -s want.log <(grep '^lorvic: ' log.txt) || fail "$engine: not run's one error line"

# A binary that refuses one range: that shard, and so the whole, fails.
cat >refusing-lorvic <<SH
#!/bin/sh
case " \$* " in *" --range 3:6 "*) echo "lorvic: refused here" >&2; exit 3 ;; esac
exec "$lorvic" "\$@"
SH
chmod +x refusing-lorvic
if fanout --lorvic "$tmp/refusing-lorvic" --shards 2 "$data/sma_rsi.lvc" "$data/bars.csv" 6 \
  >out.txt 2>log.txt; then
  fail "$engine: a failing shard passed"
fi
[[ ! -s out.txt ]] || fail "$engine: a failed fan-out printed a result"
grep -q '^lorvic-fanout: shard 2 (3:6) failed with exit status 3: lorvic: refused here' log.txt ||
  { cat log.txt >&2; fail "$engine: the failed shard is not named"; }
echo "ok: $engine refuses failed shards"

# run's warnings once, naming the user's script (a path with a space), never
# the shards' copy; the advice to use the plain run only on one machine.
mkdir "my strategies"
user_script="my strategies/comment.lvc"
sed 's/and rsi(rsi_period) < 70/and rsi(rsi_period) < 70 # was 60/' "$data/sma_rsi.lvc" >"$user_script"
"$lorvic" run "$user_script" --bars "$data/bars.csv" --universe 12 >want.json 2>want.log
[[ -s want.log ]] || fail "the fixture draws no warning"
fanout --shards 3 "$user_script" "$data/bars.csv" 12 >got.json 2>log.txt ||
  { cat log.txt >&2; fail "$engine: the warned script did not fan out"; }
cmp -s want.json got.json || fail "$engine: the warned script's JSON differs"
cmp -s want.log <(grep '^lorvic: ' log.txt) || { cat log.txt >&2; fail "$engine: warnings not once as run prints them"; }
! grep -q 'script\.lvc' log.txt || fail "$engine: a warning names the shards' copy"
advice=$(grep -c 'plain `lorvic run` already uses every core' log.txt || true)
if [[ $engine == parallel ]]; then
  [[ $advice == 1 ]] || fail "parallel: the one-machine advice is not printed once"
else
  [[ $advice == 0 ]] || fail "$engine: one-machine advice off one machine"
fi
fanout --shards 3 --quiet "$user_script" "$data/bars.csv" 12 >got.json 2>log.txt ||
  fail "$engine: --quiet did not fan out"
[[ $(grep -v '^lorvic-fanout: verified: ' log.txt) == "" ]] ||
  { cat log.txt >&2; fail "$engine: --quiet still warns or advises"; }
! grep -q 'shards done' log.txt || fail "$engine: progress drawn off a terminal"
echo "ok: $engine warns once, as run does"

# Progress on a terminal: stderr on a pseudo-terminal, stdout still the bytes.
if command -v script >/dev/null; then
  printf -v line '%q ' "$root/scripts/lorvic-fanout.sh" "${fanout_args[@]}" --shards 3 \
    "$data/sma_rsi.lvc" "$data/bars.csv" 12
  if [[ $engine == ssh ]]; then sshd_ensure_run_dir; fi
  script -qefc "$line >tty.json" tty.log >/dev/null </dev/null || { cat tty.log >&2; fail "$engine: no fan-out on a terminal"; }
  "$lorvic" run "$data/sma_rsi.lvc" --bars "$data/bars.csv" --universe 12 | cmp -s - tty.json ||
    fail "$engine: output on a terminal differs"
  grep -q 'lorvic-fanout: 3/3 shards done, [0-9]*:[0-9][0-9] elapsed' tty.log ||
    { cat -v tty.log >&2; fail "$engine: no progress on a terminal"; }
  echo "ok: $engine progress on a terminal"
fi

[[ $engine == parallel ]] || exit 0

# Every option of run, in the fan-out's help (which exits 0 on stdout).
"$root/scripts/lorvic-fanout.sh" --help >help.txt 2>help.err || fail "--help exits non-zero"
[[ ! -s help.err ]] || fail "--help writes on stderr"
for option in $("$lorvic" run --help | sed -n '/^Options:/,/^$/p' | grep -o '^ *--[a-z-]*'); do
  case $option in --help | --bars | --universe) continue ;; esac
  grep -q -- "$option\b" help.txt || fail "--help does not name run's $option"
done
echo "ok: --help names every option of run"

# Holdouts do not merge yet, and the fan-out runs one bars file: refused
# before anything runs, saying why.
for opts in "--holdout 20%" "--holdout-all" "--bars-list list.txt" "--across min"; do
  read -r -a opt <<<"$opts"
  status=0
  "$root/scripts/lorvic-fanout.sh" --engine parallel --shards 2 --lorvic "$lorvic" "${opt[@]}" \
    "$data/sma_rsi.lvc" "$data/bars.csv" 20 >oos.out 2>oos.err || status=$?
  ((status == 1)) && [[ ! -s oos.out ]] && grep -q -- "${opt[0]}: .*\`lorvic run\` on one machine takes" oos.err ||
    { cat oos.err >&2; fail "$opts is not refused with its reason (status $status)"; }
done
echo "ok: holdout and many-market options refused with their reason"

# The output options, as the plain run prints them.
tail -n +2 "$data/bars.csv" >headerless.csv
columns=(--columns "timestamp,open,high,low,close,volume")
while IFS='|' read -r script universe shards opts; do
  read -r -a opts <<<"$opts"
  bars=$data/bars.csv
  if [[ ${opts[0]:-} == headerless ]]; then
    bars=headerless.csv opts=("${columns[@]}" "${opts[@]:1}")
  fi
  "$lorvic" run "$data/$script.lvc" --bars "$bars" --universe "$universe" "${opts[@]}" >want.out ||
    fail "the plain run refuses ${opts[*]}"
  fanout --shards "$shards" "${opts[@]}" "$data/$script.lvc" "$bars" "$universe" >got.out 2>log.txt ||
    { cat log.txt >&2; fail "$script ${opts[*]} did not fan out"; }
  cmp -s want.out got.out || fail "$script ${opts[*]}: not the plain run's bytes"
  echo "ok: parallel $script $universe ${opts[*]}"
done <<'CASES'
sma_rsi|30|4|--format csv
sma_rsi|30|4|--format csv --top 5 --fee-bps 7.5
short_atr|all|5|--format table --top 3
short_atr|all|3|--format json --range 17:90
sma_rsi|40|3|--range 5:33 --format csv --quiet
sma_rsi|25|2|headerless --format table
CASES

# Bars read in a way verify cannot read them could not be checked: refused
# before anything runs, or, once verify reads them, the plain run's bytes.
(head -n 1 "$data/bars.csv" && tail -n +2 "$data/bars.csv" | tac) >newest-first.csv
"$lorvic" run "$data/sma_rsi.lvc" --bars newest-first.csv --universe 10 --sort >want.out
if fanout --shards 2 --sort "$data/sma_rsi.lvc" newest-first.csv 10 >got.out 2>log.txt; then
  "$lorvic" verify --help | grep -q -- --sort || fail "--sort fanned out without a check"
  cmp -s want.out got.out || fail "--sort: not the plain run's bytes"
else
  grep -q "^lorvic-fanout: --sort: this lorvic's verify does not read bars that way" log.txt ||
    { cat log.txt >&2; fail "--sort refused without saying why"; }
  [[ ! -s got.out ]] || fail "--sort refused but printed"
fi
echo "ok: parallel --sort is checked or refused"
