#!/usr/bin/env bash
# scripts/tests/run-round-test.sh ENGINE BUILD_DIR
#
# Runs scripts/run-round.sh on one engine and requires round.json to be
# byte-identical to the golden round result (local, parallel and slurm also
# with --verdict: verdict.json the golden verdict). ENGINE is local, parallel,
# ssh (a throw-away sshd on 127.0.0.1 with its own config, keys and
# known-hosts), slurm (a throw-away single-node cluster: munged, slurmctld and
# slurmd on loopback ports), or failures (a corrupted request, a killed slice,
# a timed out slice, a response tampered with before the merge and a verdict
# that fails, each of which must end non-zero with no round result), or writes (a tampering runner, a swapped
# request, a full disk before the slices and before the round result, stdout
# on /dev/full, and the script interrupted or killed outright mid-round: none
# may leave slice-N.json or round.json, each stops its slices, and the run
# after a killed one cleans up and gives the golden round). The sshd and the cluster come from
# scripts/testlib/, which stops them and removes every file, also when the
# test fails.
set -euo pipefail

engine=$1
build=$(cd "$2" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
golden="$root/src/bin/vantrel-torvo-grid-merge/tests/testdata/round-result.json"
golden_verdict="$root/src/bin/vantrel-torvo-grid-merge/tests/testdata/verdict.json"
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

# With --verdict: the golden round, the golden verdict beside it, and both
# ids printed, the round's first.
expect_golden_verdict() {  # expect_golden_verdict OUT_DIR PRINTED_IDS
  expect_golden_round "$1" "$(sed -n 1p <<<"$2")"
  cmp "$1/verdict.json" "$golden_verdict" || fail "verdict.json differs from the golden verdict"
  local id
  id=$(jq -r .verdictId "$golden_verdict")
  [[ $(sed -n 2p <<<"$2") == "$id" && $(wc -l <<<"$2") == 2 ]] ||
    fail "printed '$2', expected the round's id and $id"
  echo "run-round-test $engine: verdict.json is the golden verdict ($id)"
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
    [[ ! -e $tmp/out/verdict.json ]] || fail "a verdict.json was written without --verdict"
    ids=$(run_round --engine "$engine" --out "$tmp/out" --verdict)
    expect_golden_verdict "$tmp/out" "$ids"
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
    ids=$(run_round --engine slurm --out "$tmp/out" --verdict)
    expect_golden_verdict "$tmp/out" "$ids"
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
    # A verdict that fails: no round result either.
    fake=$tmp/fake-judge/src/bin
    mkdir -p "$fake/vantrel-torvo-grid-verdict" "$fake/vantrel-torvo-grid-merge"
    ln -s "$build/src/bin/vantrel-torvo-grid-merge/vantrel-torvo-grid-merge" \
      "$fake/vantrel-torvo-grid-merge/"
    printf '%s\n' '#!/usr/bin/env bash' \
      "exec '$build/src/bin/vantrel-torvo-grid-verdict/vantrel-torvo-grid-verdict' /dev/null" \
      >"$fake/vantrel-torvo-grid-verdict/vantrel-torvo-grid-verdict"
    chmod +x "$fake/vantrel-torvo-grid-verdict/vantrel-torvo-grid-verdict"
    expect_refused "a verdict that fails" "the verdict failed with exit status 1: round result refused: json" \
      --engine local --verdict --build "$tmp/fake-judge" --runner "$runner"
    [[ ! -e $tmp/out/verdict.json ]] || fail "a failed verdict left verdict.json"
    ;;
  writes)
    expect_nothing_official() {  # expect_nothing_official WHAT DIR
      local f
      for f in slice-0.json slice-1.json slice-2.json round.json; do
        [[ ! -e $2/$f ]] || fail "$1: $2/$f was left"
      done
    }
    expect_write_failed() {  # expect_write_failed WHAT OUT ARGS...
      local what=$1 dir=$2 status=0
      shift 2
      run_round --out "$dir" "$@" >"$tmp/stdout" 2>"$tmp/stderr" || status=$?
      ((status == 1)) || fail "$what: exit status $status, not 1: $(cat "$tmp/stderr")"
      grep -q '^run-round: write failed: .*No space left on device' "$tmp/stderr" ||
        fail "$what: no write failure reported: $(cat "$tmp/stderr")"
      ! grep -q 'merge refused' "$tmp/stderr" || fail "$what: the merge was blamed"
      expect_nothing_official "$what" "$dir"
      echo "run-round-test $engine: $what: $(grep -m1 'write failed' "$tmp/stderr")"
    }
    make_wrapper 0 tamper
    expect_refused "a tampering runner" "merge refused" --engine local --runner "$tmp/wrapper.sh"
    expect_nothing_official "a tampering runner" "$tmp/out"
    [[ -s $tmp/out/refused/slice-0.json ]] || fail "the refused response was not kept in refused/"
    mkdir "$tmp/requests"
    cp "$root"/pinned/requests/slice-*.json "$tmp/requests/"
    cp "$tmp/requests/slice-1.json" "$tmp/requests/slice-2.json"
    expect_refused "a swapped request" "slice 1 is given 2 times" --engine local --requests "$tmp/requests"
    expect_nothing_official "a swapped request" "$tmp/out"

    # Full disks: a small file system made here (needs root), filled before
    # the slices are written, and at the merge's start (a stand-in merge
    # fills it, then runs the real one) before the round result is.
    if [[ $(id -u) == 0 ]]; then
      unmount_small() { umount "$tmp/small" 2>/dev/null || true; }
      testlib_on_exit after unmount_small
      mkdir "$tmp/small"
      mount -t tmpfs -o size=1m tmpfs "$tmp/small"
      mkdir "$tmp/small/out"
      # Room for the script's own small files, none for a response.
      cat /dev/zero >"$tmp/small/filler" 2>/dev/null || true
      truncate -s -16K "$tmp/small/filler"
      expect_write_failed "a full disk before the slices" "$tmp/small/out" --engine local
      rm "$tmp/small/filler"
      fake=$tmp/fake-build/src/bin
      mkdir -p "$fake/vantrel-torvo-grid-slice-v1" "$fake/vantrel-torvo-grid-merge"
      ln -s "$runner" "$fake/vantrel-torvo-grid-slice-v1/"
      printf '%s\n' '#!/usr/bin/env bash' "cat /dev/zero >'$tmp/small/filler' 2>/dev/null" \
        "exec '$build/src/bin/vantrel-torvo-grid-merge/vantrel-torvo-grid-merge' \"\$@\"" \
        >"$fake/vantrel-torvo-grid-merge/vantrel-torvo-grid-merge"
      chmod +x "$fake/vantrel-torvo-grid-merge/vantrel-torvo-grid-merge"
      expect_write_failed "a disk full before the round result" "$tmp/small/out" --engine local \
        --build "$tmp/fake-build"
      rm "$tmp/small/filler"
      umount "$tmp/small"
    else
      echo "run-round-test $engine: full disks skipped (mounting a small file system needs root)"
    fi
    status=0
    run_round --engine local --out "$tmp/out" >/dev/full 2>"$tmp/stderr" || status=$?
    ((status == 1)) && grep -q 'write failed: cannot print' "$tmp/stderr" ||
      fail "stdout on /dev/full: exit status $status: $(cat "$tmp/stderr")"
    expect_nothing_official "stdout on /dev/full" "$tmp/out"
    echo "run-round-test $engine: stdout on /dev/full: $(cat "$tmp/stderr")"

    # Interrupted or killed mid-round: slice 1 hangs, the others end. The
    # script gets the signal once all three have started.
    mkdir "$tmp/started"
    printf '%s\n' '#!/usr/bin/env bash' 'input=$(cat)' \
      "n=\$(grep -o '\"sliceIndex\": *[0-9]' <<<\"\$input\" | grep -o '[0-9]\$')" \
      "echo \$\$ >'$tmp/started/'\$n" \
      '[[ $n != 1 ]] || sleep 60' \
      "exec '$runner' <<<\"\$input\"" >"$tmp/slow.sh"
    chmod +x "$tmp/slow.sh"
    for signal in INT TERM KILL; do
      rm -f "$tmp/started"/*
      set -m # the script in a group of its own, so that it can take INT
      bash "$root/scripts/run-round.sh" --build "$build" --engine local --out "$tmp/out" \
        --runner "$tmp/slow.sh" >"$tmp/stdout" 2>"$tmp/stderr" &
      pid=$!
      set +m
      testlib_wait_for 20 "three slices" test -s "$tmp/started/0" -a -s "$tmp/started/1" \
        -a -s "$tmp/started/2"
      kill "-$signal" "$pid"
      status=0
      wait "$pid" || status=$?
      case $signal in
        INT) ((status == 130)) || fail "SIGINT: exit status $status" ;;
        TERM) ((status == 143)) || fail "SIGTERM: exit status $status" ;;
      esac
      slow=$(<"$tmp/started/1")
      testlib_wait_for 10 "the end of the hung slice after SIG$signal" bash -c "! kill -0 $slow"
      expect_nothing_official "SIG$signal mid-round" "$tmp/out"
      if [[ $signal == KILL ]]; then
        compgen -G "$tmp/out/.round.*/" >/dev/null || fail "SIGKILL: no private folder left to clean"
        id=$(run_round --engine local --out "$tmp/out" 2>"$tmp/stderr")
        grep -q '^run-round: removed .*left by a run that was killed' "$tmp/stderr" ||
          fail "the next run did not report the clean-up: $(cat "$tmp/stderr")"
        expect_golden_round "$tmp/out" "$id"
      fi
      ! compgen -G "$tmp/out/.round.*/" >/dev/null || fail "SIG$signal: a private folder was left"
      echo "run-round-test $engine: SIG$signal mid-round: exit status $status, the slices stopped, nothing left"
    done
    ;;
  *)
    fail "unknown engine $engine"
    ;;
esac
