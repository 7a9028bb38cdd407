#!/usr/bin/env bash
# Instruction counts, which unlike wall times repeat exactly: the whole
# standard run and its main parts (inclusive counts), the integrator's own
# work per step attempt (n = 4, derivative calls excluded, pow included), and
# one descent of a study (sim::simulate, no files) in single and double.
# Builds the bench preset first.
# Runs from any directory: presets are read from the repository root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
build="$root/build/bench"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cd "$scratch"
valgrind --tool=callgrind --callgrind-out-file=run.out "$build/reentry" 2>run.log
total=$(sed -n 's/.*Collected : //p' run.log)
echo "standard run: $total instructions"
inclusive_in() {  # inclusive_in FILE NAME: inclusive count of the first function whose line holds NAME
  callgrind_annotate --inclusive=yes "$1" 2>/dev/null |
    awk -v name="$2" 'index($0, name) { gsub(",", "", $1); print $1; exit }'
}
main_count=$(inclusive_in run.out "???:main ")
echo "  before main and after it (loader, runtime start-up and exit): $(( ${total//,/} - main_count ))"
echo "  records (formatting and the file buffers): $(inclusive_in run.out "legacy_files::record(")"
echo "    of which the formatting of the fields: $(inclusive_in run.out "io::format_fields(")"
echo "  exp (the density, in the derivative): $(inclusive_in run.out ":exp@@")"
echo "  pow (the step-size law): $(inclusive_in run.out ":pow@@")"

attempts=$(valgrind --tool=callgrind --callgrind-out-file=cost.out "$build/bench/integrator_cost" 2>/dev/null)
inclusive() {  # inclusive instruction count of the function whose name matches $1
  callgrind_annotate --inclusive=yes cost.out 2>/dev/null |
    awk -v name="$1" 'index($0, name) { gsub(",", "", $1); print $1; exit }'
}
whole=$(inclusive "integrate(int)")
model=$(inclusive "model(float, float const*, float*)")
echo "integrator: $attempts step attempts, $(( (whole - model) / attempts )) instructions per attempt besides the derivative"

for run in "single" "double" "double free" "double free 1e-10" "single free 1e-6"; do
  log=sim-${run// /-}.log
  # shellcheck disable=SC2086  # the words of $run are the arguments
  valgrind --tool=callgrind --callgrind-out-file=${log%.log}.out --toggle-collect='sim::simulate(*' \
    "$build/bench/simulate_once" $run 2>"$log"
  echo "simulate, built-in scenario, $run: $(sed -n 's/.*Collected : //p' "$log") instructions"
done
for air in us76 exponential; do
  valgrind --tool=callgrind --callgrind-out-file=spherical-$air.out --toggle-collect='sim::fly(*' \
    "$build/bench/spherical_once" 1e-8 60 $air 2>spherical-$air.log
  echo "spherical model, the built-in vehicle lifting at bank 60 over the Earth preset in the $air air, double free 1e-8:" \
    "$(sed -n 's/.*Collected : //p' spherical-$air.log) instructions"
done
