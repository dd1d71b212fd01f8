# Installs the build tree into a fresh prefix, then configures, builds and
# runs a small outside project that finds the package and links tarn::runtime.
file(REMOVE_RECURSE ${TARN_WORK_DIR})
set(prefix ${TARN_WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "command failed (${rc}): ${ARGN}\n${out}")
  endif()
  message(STATUS "${out}")
endfunction()

run(${CMAKE_COMMAND} --install ${TARN_BUILD_DIR} --prefix ${prefix})
run(${CMAKE_COMMAND} -S ${TARN_CONSUMER_SOURCE} -B ${TARN_WORK_DIR}/build
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
  # The consumer links the installed static libraries, so it is built with
  # the same instrumentation (sanitizers) as they were.
  "-DCMAKE_CXX_FLAGS=${TARN_CONSUMER_CXX_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${TARN_CONSUMER_LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${TARN_WORK_DIR}/build)
run(${TARN_WORK_DIR}/build/consumer)
