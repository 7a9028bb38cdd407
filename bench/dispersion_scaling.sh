#!/usr/bin/env bash
# Scaling and memory of dispersion studies with the release build of
# reentry-sim: wall time for 1 and 2 threads, for 1 and 2 MPI ranks of one
# thread each, and the peak memory of --runs 1000 against --runs 100000.
#   bench/dispersion_scaling.sh [RUNS [BIG]]
# RUNS for the timings (default 2000); BIG for the memory check (default
# 100000, several minutes; 0 skips it).
# Wall times mean something only on an otherwise idle machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-2000}
big=${2:-100000}
cmake --preset release -S "$root" >/dev/null
cmake --build --preset release --target reentry-sim >/dev/null
sim="$root/build/release/reentry-sim"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
study_file="$root/studies/footprint-double.toml"

measure() {  # measure LABEL COMMAND...: wall s, CPU s, max RSS KiB, descents/s
  /usr/bin/time -f "%e %U %S %M" -o time.txt "${@:2}" >/dev/null
  read -r wall user sys rss <time.txt
  printf '%-28s wall %7.2f s  cpu %7.2f s  max RSS %7d KiB  %8.1f descents/s\n' "$1" "$wall" \
    "$(echo "$user + $sys" | bc)" "$rss" "$(echo "$runs / $wall" | bc -l)"
}

study=(dispersion "$study_file" --runs "$runs" -o out)
measure "1 thread" "$sim" "${study[@]}" --threads 1
measure "2 threads" "$sim" "${study[@]}" --threads 2
if command -v mpirun >/dev/null; then
  mpi=(mpirun --allow-run-as-root --oversubscribe)
  measure "1 rank x 1 thread" "${mpi[@]}" -np 1 "$sim" "${study[@]}" --threads 1
  measure "2 ranks x 1 thread" "${mpi[@]}" -np 2 "$sim" "${study[@]}" --threads 1
fi
if [ "$big" -gt 0 ]; then
  for n in 1000 "$big"; do
    runs=$n measure "memory, --runs $n" "$sim" dispersion "$study_file" --runs "$n" -o out
  done
fi
