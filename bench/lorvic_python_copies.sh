#!/usr/bin/env bash
# Counts the large allocations of one lorvic.run from a DataFrame of BARS
# bars (default 100,000) under gdb: every malloc of at least a third of the
# bars' prices as engine records (BARS x 80 bytes), with its caller, from the
# moment the DataFrame is made until the run returns. Two are expected: the
# engine's bar records (BARS x 80 bytes), the only copy of the prices, and
# the list of the bars' time texts (BARS x 32 bytes); the DataFrame's
# columns themselves are read in place (bench/lorvic_python.py checks that).
#
#   bench/lorvic_python_copies.sh BUILD [BARS]
set -euo pipefail
build=${1:?usage: lorvic_python_copies.sh BUILD [BARS]}
bars=${2:-100000}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/run.py" <<PY
import sys
sys.argv = ["x"]
sys.path.insert(0, "$here")
import lorvic_python as bench, lorvic
df = bench.bars_file($bars, "$work/bars.csv")
print("START", flush=True)
lorvic.run(bench.SCRIPT, df, 10)
print("END", flush=True)
PY
cat >"$work/count.gdb" <<GDB
set pagination off
set breakpoint pending on
break __libc_malloc if \$rdi >= $((bars * 80 / 3))
commands
silent
printf "malloc %lu bytes\n", \$rdi
bt 4
continue
end
run
GDB
PYTHONPATH=$build/python gdb -batch -x "$work/count.gdb" --args /usr/bin/python3 "$work/run.py" \
  >"$work/log" 2>&1
awk '/^START/{on=1; next} /^END/{on=0} on && /^(malloc|#[123])/' "$work/log"
echo "large allocations during the run: $(awk '/^START/{on=1} /^END/{on=0} on && /^malloc/' "$work/log" | wc -l)"
