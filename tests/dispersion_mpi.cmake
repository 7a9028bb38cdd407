# A study run by one process and by MPI ranks (each with its own threads)
# must write the same bytes.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
file(WRITE ${SCRATCH}/study.toml [=[
[run]
precision = "double"

[dispersion]
"entry.flight_path_angle_deg" = { normal = { mean = 0.7, sd = 0.05 } }
"vehicle.mass_kg"             = { uniform = { min = 2700, max = 2900 } }
"vehicle.drag_coefficient"    = { normal = { mean = 0.47, sd = 0.02, min = 0.3 } }
"atmosphere.density_factor"   = { normal = { mean = 1.0, sd = 0.1 } }
]=])
set(study dispersion study.toml --runs 200 --seed 11)
execute_process(COMMAND ${REENTRY_SIM} ${study} --threads 1 -o single WORKING_DIRECTORY ${SCRATCH}
                RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "single process: exit status ${status}\n${err}")
endif()
# Three ranks on two cores: more ranks than cores, and a rank count that does
# not divide the chunks evenly.
execute_process(COMMAND ${MPIEXEC} --allow-run-as-root --oversubscribe -np 3 ${REENTRY_SIM} ${study} --threads 2
                        -o ranks
                WORKING_DIRECTORY ${SCRATCH} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "mpirun: exit status ${status}\n${err}")
endif()
file(READ ${SCRATCH}/single/summary.txt summary)
if(NOT out STREQUAL summary)
  message(FATAL_ERROR "rank 0 printed something other than the summary (or other ranks printed too):\n${out}")
endif()
foreach(name runs.csv summary.txt footprint.gp)
  file(SHA256 ${SCRATCH}/single/${name} one)
  file(SHA256 ${SCRATCH}/ranks/${name} three)
  if(NOT one STREQUAL three)
    message(FATAL_ERROR "${name} differs between one process and three ranks")
  endif()
endforeach()
