# Installs this build into a scratch prefix, then configures, builds and runs
# a separate project that finds the integrator with find_package and compiles
# the documentation's own examples: the first C++ block of the sections
# "Example: the call protocol" and "Example: dense output and events" of PAGE
# (docs/guide/library.md).
file(REMOVE_RECURSE ${SCRATCH})
macro(run_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}")
  endif()
endmacro()

file(READ ${PAGE} page)
# Writes the first ```cpp block of the page's section `title` to `file`.
function(extract_example title file)
  string(FIND "${page}" "\n## ${title}\n" section_at)
  if(section_at EQUAL -1)
    message(FATAL_ERROR "${PAGE} has no section \"${title}\"")
  endif()
  math(EXPR section_at "${section_at} + 1")
  string(SUBSTRING "${page}" ${section_at} -1 section)
  set(fence_open "\n```cpp\n")
  string(FIND "${section}" "${fence_open}" open_at)
  string(FIND "${section}" "\n## " next_section_at)
  if(open_at EQUAL -1 OR (NOT next_section_at EQUAL -1 AND open_at GREATER next_section_at))
    message(FATAL_ERROR "the section \"${title}\" has no ```cpp block")
  endif()
  string(LENGTH "${fence_open}" fence_length)
  math(EXPR code_at "${open_at} + ${fence_length}")
  string(SUBSTRING "${section}" ${code_at} -1 section)
  string(FIND "${section}" "\n```" close_at)
  math(EXPR close_at "${close_at} + 1")
  string(SUBSTRING "${section}" 0 ${close_at} code)
  file(WRITE ${file} "${code}")
endfunction()
extract_example("Example: the call protocol" ${SCRATCH}/example/oscillator.cpp)
extract_example("Example: dense output and events" ${SCRATCH}/example/events.cpp)

run_step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${SCRATCH}/prefix)
run_step(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH}/build -G Ninja
         -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${SCRATCH}/prefix
         -DEXAMPLE_DIR=${SCRATCH}/example)
run_step(${CMAKE_COMMAND} --build ${SCRATCH}/build)
foreach(example oscillator events)
  run_step(${SCRATCH}/build/${example})
  message(STATUS "${example}: ${out}")
endforeach()
