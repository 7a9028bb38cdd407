#!/bin/sh
# Starts a study on three MPI ranks, stops rank 2 (SIGSTOP) once the study
# has begun, and waits for the job: a silent rank must end it within the
# rank timeout.  Usage: MPIEXEC REENTRY_SIM STUDY RUNS SEED DIR
mpiexec=$1; sim=$2; study=$3; runs=$4; seed=$5; dir=$6
"$mpiexec" --allow-run-as-root --oversubscribe -np 3 "$sim" dispersion "$study" --runs "$runs" --seed "$seed" --threads 1 \
    --rank-timeout 2 -o "$dir" >/dev/null 2>"$dir.err" &
job=$!
stopped=
i=0
# Until the job ends: a study that finished first is said below at once,
# not after a thousand more scans of /proc.
while [ -z "$stopped" ] && [ $i -lt 1000 ] && kill -0 "$job" 2>/dev/null; do
    for proc in /proc/[0-9]*; do
        { read -r stat <"$proc/stat"; } 2>/dev/null || continue
        set -- $stat
        [ "$4" = "$job" ] || continue  # a child of this job
        if [ -e "$dir/.runs.csv.partial" ] &&
            tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qx OMPI_COMM_WORLD_RANK=2; then
            kill -STOP "${proc#/proc/}" && stopped=${proc#/proc/}
        fi
    done
    sleep 0.01
    i=$((i + 1))
done
wait $job
status=$?
[ -n "$stopped" ] && kill -KILL "$stopped" 2>/dev/null
[ -n "$stopped" ] || { echo "rank 2 was never seen running"; exit 1; }
echo "status $status"
cat "$dir.err"
