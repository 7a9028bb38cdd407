#!/usr/bin/env bash
# Instructions of each integration in the work-precision goals (the descent and
# the Arenstorf orbit, every method and tolerance), counted by callgrind inside
# the integration alone, into docs/work-precision-instructions.dat; then the
# goal ratios at equal error with docs/work-precision.dat.  Builds the bench
# preset first.  Usage: bench/work_precision_callgrind.sh [OUTPUT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/docs/work-precision-instructions.dat}
cmake --preset bench -S "$root" >/dev/null
cmake --build --preset bench --target work_precision >/dev/null
program="$root/build/bench/bench/work_precision"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

{
  echo "# Instructions inside one integration (callgrind, measured_run only): bench/work_precision_callgrind.sh"
  echo "# problem method tol instructions"
  for problem in arenstorf descent; do
    for method in rkf45 cash_karp dopri5 solver; do
      last=14
      [ "$method" = rkf45 ] && last=12
      for e in $(seq 3 "$last"); do
        tol=$(printf '1e-%02d' "$e")
        valgrind --tool=callgrind --toggle-collect='*measured_run*' \
          --callgrind-out-file="$scratch/out" "$program" --run "$problem" "$method" "$tol" \
          >/dev/null 2>"$scratch/log" || true  # a failed run still has its count
        echo "$problem $method $tol $(sed -n 's/.*Collected : //p' "$scratch/log")"
      done
    done
  done
} >"$out"
"$program" --ratios "$root/docs/work-precision.dat" "$out"
