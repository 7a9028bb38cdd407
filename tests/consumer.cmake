# Installs this build into a scratch prefix, then configures, builds and runs
# a separate project that finds the integrator with find_package and compiles
# the README's own example: the first C++ block of its "The integrator" section.
file(REMOVE_RECURSE ${SCRATCH})
macro(run_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}")
  endif()
endmacro()

file(READ ${README} readme)
string(FIND "${readme}" "\n## The integrator\n" section_at)
if(section_at EQUAL -1)
  message(FATAL_ERROR "${README} has no section \"The integrator\"")
endif()
string(SUBSTRING "${readme}" ${section_at} -1 section)
set(fence_open "\n```cpp\n")
string(FIND "${section}" "${fence_open}" open_at)
if(open_at EQUAL -1)
  message(FATAL_ERROR "the section \"The integrator\" has no ```cpp block")
endif()
string(LENGTH "${fence_open}" fence_length)
math(EXPR code_at "${open_at} + ${fence_length}")
string(SUBSTRING "${section}" ${code_at} -1 section)
string(FIND "${section}" "\n```" close_at)
math(EXPR close_at "${close_at} + 1")
string(SUBSTRING "${section}" 0 ${close_at} code)
file(WRITE ${SCRATCH}/example/readme_example.cpp "${code}")

run_step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${SCRATCH}/prefix)
run_step(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH}/build -G Ninja
         -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${SCRATCH}/prefix
         -DEXAMPLE_SOURCE=${SCRATCH}/example/readme_example.cpp)
run_step(${CMAKE_COMMAND} --build ${SCRATCH}/build)
run_step(${SCRATCH}/build/oscillator)
message(STATUS "${out}")
