#!/usr/bin/env bash
# scripts/tests/run-round-test.sh ENGINE BUILD_DIR
#
# Runs scripts/run-round.sh on one engine and requires round.json to be
# byte-identical to the golden round result. ENGINE is local, parallel, ssh
# (a throw-away sshd on 127.0.0.1 with its own config, keys and known-hosts),
# slurm (a throw-away single-node cluster: munged, slurmctld and slurmd on
# loopback ports), or failures (a corrupted request, a killed slice, a timed
# out slice and a response tampered with before the merge, each of which must
# end non-zero with no round result). The sshd and the cluster come from
# scripts/testlib/, which stops them and removes every file, also when the
# test fails.
set -euo pipefail

engine=$1
build=$(cd "$2" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
golden="$root/src/bin/vantrel-torvo-grid-merge/tests/testdata/round-result.json"
runner="$build/src/bin/vantrel-torvo-grid-slice-v1/vantrel-torvo-grid-slice-v1"

# shellcheck source=../testlib/sshd.sh
source "$root/scripts/testlib/sshd.sh"
# shellcheck source=../testlib/slurm.sh
source "$root/scripts/testlib/slurm.sh"
testlib_begin "run-round-test-$engine"
tmp=$TESTLIB_TMP

fail() {
  echo "run-round-test $engine: $*" >&2
  exit 1
}

expect_golden_round() {  # expect_golden_round OUT_DIR PRINTED_ID
  cmp "$1/round.json" "$golden" || fail "round.json differs from the golden round result"
  local id
  id=$(jq -r .roundResultId "$golden")
  [[ $2 == "$id" ]] || fail "printed '$2', expected $id"
  echo "run-round-test $engine: round.json is the golden round result ($id)"
}

run_round() {
  if [[ $engine == ssh ]]; then sshd_ensure_run_dir; fi
  bash "$root/scripts/run-round.sh" --build "$build" "$@"
}

# A slice program that stands in for the real one, to make one slice fail in
# a given way: make_wrapper SLICE kill|sleep|tamper. The settings are written
# into the script, which may run on an ssh host or a Slurm node.
make_wrapper() {
  cat >"$tmp/wrapper.sh" <<EOF
#!/usr/bin/env bash
input=\$(cat)
if grep -q '"sliceIndex": *$1\\b' <<<"\$input"; then
  case $2 in
    kill) kill -KILL \$\$ ;;
    sleep) sleep 30 ;;
    tamper)
      "$runner" <<<"\$input" | sed 's/"qualityScore":3.208/"qualityScore":9.208/g'
      exit "\${PIPESTATUS[0]}"
      ;;
  esac
fi
exec "$runner" <<<"\$input"
EOF
  chmod +x "$tmp/wrapper.sh"
}

expect_refused() {  # expect_refused WHAT STDERR_PART ARGS...
  local what=$1 part=$2 status=0
  shift 2
  run_round --out "$tmp/out" "$@" >"$tmp/stdout" 2>"$tmp/stderr" || status=$?
  ((status != 0)) || fail "$what: run-round succeeded"
  [[ ! -e $tmp/out/round.json ]] || fail "$what: a round.json was written"
  [[ ! -s $tmp/stdout ]] || fail "$what: printed $(cat "$tmp/stdout")"
  grep -q -- "$part" "$tmp/stderr" || fail "$what: stderr lacks '$part': $(cat "$tmp/stderr")"
  echo "run-round-test $engine: $what: refused ($(grep -m1 -- "$part" "$tmp/stderr"))"
}

case $engine in
  local | parallel)
    export PARALLEL_HOME=$tmp/parallel-home
    id=$(run_round --engine "$engine" --out "$tmp/out")
    expect_golden_round "$tmp/out" "$id"
    ;;
  ssh)
    # Two names for the one server: the round is spread over two "hosts".
    sshd_start "$tmp/ssh" torvo-a torvo-b
    id=$(run_round --engine ssh --hosts torvo-a,torvo-b --out "$tmp/out")
    expect_golden_round "$tmp/out" "$id"
    make_wrapper 1 kill
    expect_refused "a slice killed on its host" "slice 1 killed" --engine ssh --hosts torvo-a \
      --runner "$tmp/wrapper.sh"
    ;;
  slurm)
    slurm_start "$tmp/slurm"
    id=$(run_round --engine slurm --out "$tmp/out")
    expect_golden_round "$tmp/out" "$id"
    make_wrapper 0 kill
    expect_refused "a slice killed on its node" "slice 0 killed" --engine slurm \
      --runner "$tmp/wrapper.sh"
    ;;
  failures)
    mkdir "$tmp/requests"
    cp "$root"/pinned/requests/slice-*.json "$tmp/requests/"
    sed -i 's/"feeBps": *\([0-9]\)/"feeBps": 9\1/' "$tmp/requests/slice-1.json"
    cmp -s "$tmp/requests/slice-1.json" "$root/pinned/requests/slice-1.json" &&
      fail "the request was not corrupted"
    expect_refused "a corrupted slice request" "slice 1 failed with exit status 1: slice content address mismatch" \
      --engine local --requests "$tmp/requests"
    make_wrapper 2 kill
    expect_refused "a slice killed mid-run" "slice 2 killed" --engine local --runner "$tmp/wrapper.sh"
    export PARALLEL_HOME=$tmp/parallel-home
    expect_refused "a slice killed mid-run, parallel" "slice 2 killed" --engine parallel \
      --runner "$tmp/wrapper.sh"
    make_wrapper 1 sleep
    expect_refused "a slice that outlives its time" "slice 1 timed out after 1 s" --engine local \
      --runner "$tmp/wrapper.sh" --timeout 1
    make_wrapper 0 tamper
    expect_refused "a response tampered with before the merge" "slice-0.json: rejected: receipt.body" \
      --engine local --runner "$tmp/wrapper.sh"
    ;;
  *)
    fail "unknown engine $engine"
    ;;
esac
