# Every file `tarn diff` writes of the runs under tests/data/diff, against
# the digests recorded in diff.sha256 ("<case> <file> <sha256>" per line):
# the comparison's files are a contract, as the reports are. The runs are
# `tarn demo`'s own, so the demo must write them again byte for byte. The runs are
# copied into WORK and named by relative paths, so the pages, which name
# them, are the same wherever the tree lies.
#
#   cmake -DTARN=path/to/tarn -DDATA=tests/data/diff -DWORK=scratch -P diff_golden.cmake
#   cmake ... -DRECORD=ON -P diff_golden.cmake   # writes the digests instead
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(COPY "${DATA}/base" "${DATA}/slow" DESTINATION "${WORK}")

# The demo writes the base run again, byte for byte (its options are the
# ones the run was recorded with).
execute_process(COMMAND "${TARN}" demo --out demo --tiles 8 --layers 2
                WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
set(failures 0)
if(NOT status EQUAL 0)
  message(SEND_ERROR "tarn demo exited with ${status}: ${error}")
  math(EXPR failures "${failures} + 1")
endif()
foreach(file IN ITEMS capture.jsonl host-result.bin)
  file(SHA256 "${WORK}/demo/${file}" written)
  file(SHA256 "${DATA}/base/${file}" recorded)
  if(NOT written STREQUAL recorded)
    message(SEND_ERROR "tarn demo --tiles 8 --layers 2 wrote another ${file} than ${DATA}/base/${file}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# case name, expected exit status, then the arguments after `tarn diff`.
set(cases
  "slower|3|base/capture.jsonl|slow/capture.jsonl"
  "same|0|base/capture.jsonl|base/capture.jsonl"
  "repeats|3|--base|base/capture.jsonl|base/capture.jsonl|--new|slow/capture.jsonl|--threshold|5")

set(lines "")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(POP_FRONT fields name expected)
  execute_process(COMMAND "${TARN}" diff ${fields} --out "out/${name}"
                  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
  if(NOT status EQUAL expected)
    message(SEND_ERROR "${name}: tarn diff exited with ${status}, not ${expected}: ${error}")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  file(GLOB files LIST_DIRECTORIES false RELATIVE "${WORK}/out/${name}" "${WORK}/out/${name}/*")
  list(SORT files)
  foreach(file IN LISTS files)
    file(SHA256 "${WORK}/out/${name}/${file}" digest)
    list(APPEND lines "${name} ${file} ${digest}")
  endforeach()
endforeach()
list(JOIN lines "\n" written)
if(RECORD)
  file(WRITE "${DATA}/diff.sha256" "${written}\n")
  return()
endif()
file(STRINGS "${DATA}/diff.sha256" expected)
list(JOIN expected "\n" expected)
if(NOT written STREQUAL expected)
  message(SEND_ERROR "the comparison's files differ from ${DATA}/diff.sha256\nexpected:\n${expected}\nwritten (in ${WORK}/out):\n${written}")
  math(EXPR failures "${failures} + 1")
endif()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} cases differ")
endif()
