#!/usr/bin/env bash
# Runs one `lorvic run` sweep as K shards, on GNU parallel (this machine, or
# other machines over ssh) or as a Slurm job array, then merges the shards
# and verifies the merged result. Prints exactly what one unsharded
# `lorvic run SCRIPT --bars BARS --universe UNIVERSE` prints.
#
#   scripts/lorvic-fanout.sh --engine parallel|ssh|slurm --shards K
#       [--hosts LIST] [--lorvic PATH] [--fee-bps F] [--jobs N]
#       [--format json|table] [--sample K|all] SCRIPT BARS UNIVERSE
#
# --hosts      ssh engine: GNU parallel --sshlogin list ("4/node1,8/node2");
#              the lorvic binary, the script and the bars are shipped to
#              each host with rsync (needed there too) and the shards fetched
#              back. PARALLEL_SSH chooses the ssh command ("ssh -F CONFIG").
# --lorvic     the lorvic binary (default: $LORVIC, else lorvic on PATH).
# --jobs       worker threads of each shard (default: lorvic's own).
# --sample     candidates verify re-runs besides the best (default 16).
# Slurm: the shards run as one array job from a folder the nodes share
# (--workdir, default a new folder under the current one); sbatch options
# come from the usual SBATCH_* variables.
# Exit status: 0 when the merged result verified, 1 otherwise.
set -euo pipefail

usage() {
  sed -n '7,10p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 1
}
die() {
  echo "lorvic-fanout: $*" >&2
  exit 1
}

engine= shards= hosts= lorvic=${LORVIC:-} fee= jobs= format=json sample= workdir=
positional=()
while (($#)); do
  case $1 in
    --engine) engine=${2:-}; shift 2 ;;
    --shards) shards=${2:-}; shift 2 ;;
    --hosts) hosts=${2:-}; shift 2 ;;
    --lorvic) lorvic=${2:-}; shift 2 ;;
    --fee-bps) fee=${2:-}; shift 2 ;;
    --jobs) jobs=${2:-}; shift 2 ;;
    --format) format=${2:-}; shift 2 ;;
    --sample) sample=${2:-}; shift 2 ;;
    --workdir) workdir=${2:-}; shift 2 ;;
    -h | --help) usage ;;
    --) shift; positional+=("$@"); break ;;
    -*) die "unknown option $1" ;;
    *) positional+=("$1"); shift ;;
  esac
done
((${#positional[@]} == 3)) || usage
script=${positional[0]} bars=${positional[1]} universe=${positional[2]}
[[ $engine =~ ^(parallel|ssh|slurm)$ ]] || die "--engine must be parallel, ssh or slurm"
[[ $shards =~ ^[1-9][0-9]*$ ]] || die "--shards must be a positive integer"
[[ $universe =~ ^[0-9]+$ ]] || die "UNIVERSE must be an unsigned integer"
[[ $format =~ ^(json|table)$ ]] || die "--format must be json or table"
[[ -z $jobs || $jobs =~ ^[1-9][0-9]*$ ]] || die "--jobs must be a positive integer"
# Every value that reaches a shard's command line is checked to be a plain
# number: the line is run by a shell, possibly on another machine.
[[ -z $fee || $fee =~ ^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$ ]] ||
  die "--fee-bps must be a decimal number"
[[ -z $sample || $sample == all || $sample =~ ^[0-9]+$ ]] || die "--sample must be a count or all"
[[ $engine != ssh || -n $hosts ]] || die "--engine ssh needs --hosts"
[[ -r $script ]] || die "cannot read $script"
[[ -r $bars ]] || die "cannot read $bars"
if [[ -z $lorvic ]]; then lorvic=$(command -v lorvic) || die "no lorvic binary: give --lorvic"; fi
[[ -x $lorvic ]] || die "$lorvic is not executable"
lorvic=$(cd "$(dirname "$lorvic")" && pwd)/$(basename "$lorvic")
((universe > 0)) || die "UNIVERSE must be at least 1"
((shards <= universe)) || shards=$universe

# The shards' ranges: K nearly equal, contiguous pieces of [0, UNIVERSE).
ranges=()
for ((k = 0; k < shards; k++)); do
  ranges+=("$((k * universe / shards)):$(((k + 1) * universe / shards))")
done

if [[ -n $workdir ]]; then
  mkdir -p "$workdir"
  work=$(cd "$workdir" && pwd)
  keep=1
elif [[ $engine == slurm ]]; then
  work=$(mktemp -d "$PWD/lorvic-fanout.XXXXXX")
  keep=0
else
  work=$(mktemp -d)
  keep=0
fi
remote=
cleanup() {
  # parallel --cleanup removes the files it shipped, not the folder.
  if [[ -n $remote ]]; then
    parallel --will-cite --nonall --sshlogin "$hosts" rm -rf "$remote" >/dev/null 2>&1 || true
  fi
  ((keep)) || rm -rf "$work"
}
trap cleanup EXIT

# Every engine runs the same files under the same names: a copy of the
# binary, the script and the bars in one folder (the copies hash and
# fingerprint like the originals).
cp "$lorvic" "$work/lorvic"
cp "$script" "$work/script.lvc"
cp "$bars" "$work/bars"
extra=()
[[ -n $fee ]] && extra+=(--fee-bps "$fee")
[[ -n $jobs ]] && extra+=(--jobs "$jobs")
run_args="run script.lvc --bars bars --universe $universe ${extra[*]}"
printf '%s\n' "${ranges[@]}" >"$work/ranges"

export PARALLEL_HOME=$work/.parallel
mkdir -p "$PARALLEL_HOME"
case $engine in
  parallel)
    (cd "$work" && parallel --will-cite --halt now,fail=1 -j "$shards" \
      "./lorvic $run_args --range {} > shard-{#}.json" :::: ranges)
    ;;
  ssh)
    remote=/tmp/lorvic-fanout-$(basename "$work")-$$
    (cd "$work" && parallel --will-cite --halt now,fail=1 --sshlogin "$hosts" \
      --workdir "$remote" --basefile lorvic --basefile script.lvc --basefile bars \
      --return 'shard-{#}.json' --cleanup \
      "./lorvic $run_args --range {} > shard-{#}.json" :::: ranges)
    ;;
  slurm)
    cat >"$work/shard.sbatch" <<JOB
#!/usr/bin/env bash
set -euo pipefail
cd "$work"
range=\$(sed -n "\$((SLURM_ARRAY_TASK_ID + 1))p" ranges)
./lorvic $run_args --range "\$range" > "shard-\$((SLURM_ARRAY_TASK_ID + 1)).json.part"
mv "shard-\$((SLURM_ARRAY_TASK_ID + 1)).json.part" "shard-\$((SLURM_ARRAY_TASK_ID + 1)).json"
JOB
    sbatch --quiet --wait --array="0-$((shards - 1))" --job-name=lorvic-fanout \
      --chdir="$work" --output="$work/slurm-%a.log" "$work/shard.sbatch" ||
      { cat "$work"/slurm-*.log >&2 2>/dev/null || true; die "the Slurm array failed"; }
    ;;
esac

shard_files=()
for ((k = 1; k <= shards; k++)); do
  [[ -s $work/shard-$k.json ]] || die "shard $k (${ranges[k - 1]}) left no result"
  shard_files+=("$work/shard-$k.json")
done
"$lorvic" merge "${shard_files[@]}" >"$work/merged.json"
verify_args=(verify "$work/merged.json" --script "$script" --bars "$bars")
[[ -n $sample ]] && verify_args+=(--sample "$sample")
[[ -n $jobs ]] && verify_args+=(--jobs "$jobs")
if ! "$lorvic" "${verify_args[@]}" >"$work/verify.txt"; then
  cat "$work/verify.txt" >&2
  die "the merged result did not verify"
fi
sed 's/^/lorvic-fanout: /' "$work/verify.txt" >&2
if [[ $format == table ]]; then
  "$lorvic" merge --format table "${shard_files[@]}"
else
  cat "$work/merged.json"
fi
