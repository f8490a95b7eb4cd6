#!/usr/bin/env bash
# Fails when a fused multiply-add instruction appears in the project's own
# static libraries: every fingerprinted number is an IEEE-754 result with one
# rounding per operation, and a fused multiply-add rounds once for two.
# Usage: check-no-fma.sh BUILD_DIR...   (each an x86-64 or aarch64 build)
set -euo pipefail
cd "$(dirname "$0")/.."

# x86: vfmadd*, vfmsub*, vfnmadd*, vfnmsub* name every FMA3 form (vfmadd231sd,
# vfmaddsub132pd ...) and every FMA4 form (vfmaddpd with four operands).
# aarch64: scalar fmadd/fmsub/fnmadd/fnmsub and vector fmla/fmls.
x86_pattern='\s(vfn?m(add|sub)[0-9a-z]*)\s'
arm_pattern='\s(fn?madd|fn?msub|fmla|fmls)\s'

status=0
for dir in "$@"; do
  mapfile -t libs < <(find "$dir" -name '*.a' -not -path '*/_deps/*' | sort)
  if ((${#libs[@]} == 0)); then
    echo "check-no-fma: no static libraries under $dir" >&2
    exit 1
  fi
  for lib in "${libs[@]}"; do
    machine=$(readelf -h "$lib" | sed -n 's/^ *Machine: *//p' | sort -u)
    case "$machine" in
      *X86-64) dump=(objdump -d --no-show-raw-insn) pattern=$x86_pattern ;;
      AArch64) dump=(aarch64-linux-gnu-objdump -d --no-show-raw-insn) pattern=$arm_pattern ;;
      *)
        echo "check-no-fma: $lib: unknown object format '$machine'" >&2
        exit 1
        ;;
    esac
    if hits=$("${dump[@]}" "$lib" | grep -E "$pattern"); then
      echo "check-no-fma: $lib holds $(wc -l <<<"$hits") fused multiply-add instruction(s):" >&2
      head -5 <<<"$hits" >&2
      status=1
    fi
  done
  echo "check-no-fma: $dir: ${#libs[@]} libraries checked"
done
exit $status
