#!/usr/bin/env bash
# One slice of the pinned round per array task; scripts/run-round.sh submits
# it as
#   sbatch --array=0-2 slice-array.sbatch RUNNER REQUESTS_DIR WORK_DIR TIMEOUT_SECONDS
# The task's index is the slice index. RUNNER, REQUESTS_DIR and WORK_DIR must
# be reachable at these paths on the nodes (a shared file system, which the
# submitter checks first); the task leaves its response (slice-N.json), stderr
# and exit status in WORK_DIR, a folder private to the run, and the submitter
# checks those, not the job records, which a cluster may drop early. The
# merge and, with `run-round.sh --verdict`, the holdout verdict then run on
# the submitting machine:
#   scripts/run-round.sh --engine slurm --out /shared/round --verdict
#SBATCH --job-name=torvo-round
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --mem=256M
set -u
runner=$1
requests=$2
work=$3
limit=$4
n=${SLURM_ARRAY_TASK_ID:?not an array task}
case $n in 0 | 1 | 2) ;; *) echo "slice index $n is not 0, 1 or 2" >&2; exit 2 ;; esac

# The response goes through cat, whose status tells a write failure from the
# slice's own; the status line is "SLICE_STATUS WRITE_STATUS".
timeout -k 5 "$limit" "$runner" <"$requests/slice-$n.json" 2>"$work/slice-$n.err" |
  cat >"$work/slice-$n.json"
statuses=("${PIPESTATUS[@]}")
echo "${statuses[0]} ${statuses[1]}" >"$work/slice-$n.status"
((statuses[1] == 0)) || exit 1
exit "${statuses[0]}"
