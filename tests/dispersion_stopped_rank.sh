#!/bin/sh
# Starts a study on three MPI ranks, stops rank 2 (SIGSTOP) once the study
# has begun, and waits for the job: a silent rank must end it within the
# rank timeout.  Usage: MPIEXEC REENTRY_SIM STUDY RUNS SEED DIR
mpiexec=$1; sim=$2; study=$3; runs=$4; seed=$5; dir=$6

# One try; status 75 when the stop came too late to test anything (rank 2
# had sent its last rows and the study was finished without it).
attempt() {
    rm -rf "$dir" "$dir.err"
    "$mpiexec" --allow-run-as-root --oversubscribe -np 3 "$sim" dispersion "$study" --runs "$runs" --seed "$seed" \
        --threads 1 --rank-timeout 2 -o "$dir" >/dev/null 2>"$dir.err" &
    job=$!
    stopped=
    i=0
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
    # A study that wrote its files while rank 2 was stopped did not need it
    # any more: let it go and try again.
    i=0
    while [ -n "$stopped" ] && [ $i -lt 100 ] && kill -0 "$job" 2>/dev/null; do
        if [ -e "$dir/runs.csv" ]; then
            kill -CONT "$stopped"
            wait $job
            return 75
        fi
        sleep 0.1
        i=$((i + 1))
    done
    wait $job
    status=$?
    [ -n "$stopped" ] && kill -KILL "$stopped" 2>/dev/null
    [ -n "$stopped" ] || { echo "rank 2 was never seen running"; return 1; }
    echo "status $status"
    cat "$dir.err"
}

for try in 1 2 3 4 5; do
    attempt
    result=$?
    [ $result -eq 75 ] || exit $result
done
echo "the study finished before rank 2 could be stopped, five times"
exit 1
