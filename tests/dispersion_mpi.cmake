# A study run by one process and by MPI ranks (each with its own threads)
# must write the same bytes.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})

# Chunks go to whichever rank asks first, so each case is a different race:
# 200 runs are 13 chunks over three ranks of two threads; 20 runs are two
# chunks and 1 run is one, so some ranks get none (one thread each here).
# Three ranks on two cores: more ranks than cores, ranks of uneven speed.
foreach(runs_threads 200:2 20:1 1:1)
  string(REPLACE ":" ";" pair ${runs_threads})
  list(GET pair 0 runs)
  list(GET pair 1 threads)
  set(study dispersion ${STUDY} --runs ${runs} --seed 11)
  execute_process(COMMAND ${REENTRY_SIM} ${study} --threads 1 -o single${runs} WORKING_DIRECTORY ${SCRATCH}
                  RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "single process, ${runs} runs: exit status ${status}\n${err}")
  endif()
  execute_process(COMMAND ${MPIEXEC} --allow-run-as-root --oversubscribe -np 3 ${REENTRY_SIM} ${study} --threads ${threads}
                          -o ranks${runs}
                  WORKING_DIRECTORY ${SCRATCH} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "mpirun, ${runs} runs: exit status ${status}\n${err}")
  endif()
  file(READ ${SCRATCH}/single${runs}/summary.txt summary)
  if(NOT out STREQUAL summary)
    message(FATAL_ERROR "rank 0 printed something other than the summary (or other ranks printed too):\n${out}")
  endif()
  foreach(name runs.csv summary.txt footprint.gp)
    file(SHA256 ${SCRATCH}/single${runs}/${name} one)
    file(SHA256 ${SCRATCH}/ranks${runs}/${name} three)
    if(NOT one STREQUAL three)
      message(FATAL_ERROR "${name} differs between one process and three ranks (${runs} runs)")
    endif()
  endforeach()
endforeach()

# A rank stopped (SIGSTOP) in the middle: rank 0 ends the job after the rank
# timeout, naming it, and keeps the rows; one process then resumes the study
# to the same bytes.
execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/dispersion_stopped_rank.sh ${MPIEXEC} ${REENTRY_SIM} ${STUDY} 200 11
                        ${SCRATCH}/stopped
                TIMEOUT 120 RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR out MATCHES "status 0\n" OR NOT out MATCHES "rank 2 has sent nothing")
  message(FATAL_ERROR "a stopped rank did not end the study as it should:\n${out}${err}")
endif()
if(NOT EXISTS ${SCRATCH}/stopped/.runs.csv.partial)
  message(FATAL_ERROR "the stopped study kept no rows to resume:\n${out}")
endif()
execute_process(COMMAND ${REENTRY_SIM} dispersion ${STUDY} --runs 200 --seed 11 --threads 1 -o stopped --resume
                WORKING_DIRECTORY ${SCRATCH} RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "resuming the stopped study: exit status ${status}\n${err}")
endif()
foreach(name runs.csv summary.txt footprint.gp)
  file(SHA256 ${SCRATCH}/single200/${name} one)
  file(SHA256 ${SCRATCH}/stopped/${name} resumed)
  if(NOT one STREQUAL resumed)
    message(FATAL_ERROR "${name} of the resumed study differs from the uninterrupted one")
  endif()
endforeach()
