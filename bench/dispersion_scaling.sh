#!/usr/bin/env bash
# Scaling and memory of dispersion studies with the release build of
# reentry-sim: wall time for 1 and 2 threads, for 1 and 2 MPI ranks of one
# thread each, and the peak memory of --runs 1000 against --runs 100000.
#   bench/dispersion_scaling.sh [RUNS [BIG [REPEAT]]]
# RUNS for the timings (default 2000); BIG for the memory check (default
# 100000, several minutes; 0 skips it); REPEAT rounds of the timings
# (default 3), the configurations taking turns, the best wall time of each
# kept: a shared machine's cores change speed from minute to minute.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-2000}
big=${2:-100000}
repeat=${3:-3}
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
  line=$(printf '%-28s wall %7.2f s  cpu %7.2f s  max RSS %7d KiB  %8.1f descents/s' "$1" "$wall" \
    "$(echo "$user + $sys" | bc)" "$rss" "$(echo "$runs / $wall" | bc -l)")
}

study=(dispersion "$study_file" --runs "$runs" -o out)
mpi=(mpirun --allow-run-as-root --oversubscribe)
configuration() {  # configuration I: measures the I-th way of running the study
  case $1 in
    0) measure "1 thread" "$sim" "${study[@]}" --threads 1 ;;
    1) measure "2 threads" "$sim" "${study[@]}" --threads 2 ;;
    2) measure "1 rank x 1 thread" "${mpi[@]}" -np 1 "$sim" "${study[@]}" --threads 1 ;;
    3) measure "2 ranks x 1 thread" "${mpi[@]}" -np 2 "$sim" "${study[@]}" --threads 1 ;;
  esac
}
configurations=2
if command -v mpirun >/dev/null; then configurations=4; fi
best=() best_line=()
for ((round = 0; round < repeat; ++round)); do
  for ((i = 0; i < configurations; ++i)); do
    configuration "$i"
    if [ -z "${best[i]:-}" ] || [ "$(echo "$wall < ${best[i]}" | bc)" = 1 ]; then
      best[i]=$wall
      best_line[i]=$line
    fi
  done
done
echo "best of $repeat rounds, $runs runs:"
printf '%s\n' "${best_line[@]}"
printf '2 threads: %.2fx one thread\n' "$(echo "${best[0]} / ${best[1]}" | bc -l)"
if [ "$configurations" -gt 2 ]; then
  printf '2 ranks: %.2fx one rank, %.2fx one thread\n' "$(echo "${best[2]} / ${best[3]}" | bc -l)" \
    "$(echo "${best[0]} / ${best[3]}" | bc -l)"
fi
if [ "$big" -gt 0 ]; then
  for n in 1000 "$big"; do
    runs=$n measure "memory, --runs $n" "$sim" dispersion "$study_file" --runs "$n" -o out
    echo "$line"
  done
fi
