# Every report `tarn report` writes of the captures under tests/data, in
# every trace format, against the digests recorded in each capture's
# reports.sha256 ("<format> <file> <sha256>" per line): the reports are a
# contract, and a change of any byte shows here first. Each folder holds
# its capture in lines (capture.jsonl) and as the one document of format
# version 1 (capture.json): both must give the very same reports.
#
#   cmake -DTARN=path/to/tarn -DDATA=tests/data -DWORK=scratch -P report_golden.cmake
#   cmake ... -DRECORD=ON -P report_golden.cmake   # writes the digests instead
cmake_minimum_required(VERSION 3.25)

set(formats json json.gz pftrace pftrace.gz)
file(GLOB manifests LIST_DIRECTORIES false "${DATA}/*/reports.sha256")
if(RECORD)
  file(GLOB captures LIST_DIRECTORIES false "${DATA}/*/capture.jsonl")
  set(manifests "")
  foreach(capture IN LISTS captures)
    get_filename_component(folder "${capture}" DIRECTORY)
    list(APPEND manifests "${folder}/reports.sha256")
  endforeach()
endif()
if(NOT manifests)
  message(FATAL_ERROR "no captures with recorded reports under ${DATA}")
endif()

set(failures 0)
foreach(manifest IN LISTS manifests)
  get_filename_component(folder "${manifest}" DIRECTORY)
  get_filename_component(name "${folder}" NAME)
  foreach(capture IN ITEMS capture.jsonl capture.json)
    set(lines "")
    foreach(format IN LISTS formats)
      set(out "${WORK}/${name}/${capture}/${format}")
      file(REMOVE_RECURSE "${out}")
      execute_process(COMMAND "${TARN}" report "${folder}/${capture}" --out "${out}" --trace-format ${format}
                      RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
      if(NOT status EQUAL 0)
        message(SEND_ERROR "${name}/${capture} (${format}): tarn report exited with ${status}: ${error}")
        math(EXPR failures "${failures} + 1")
        continue()
      endif()
      file(GLOB files LIST_DIRECTORIES false RELATIVE "${out}" "${out}/*")
      list(SORT files)
      foreach(file IN LISTS files)
        file(SHA256 "${out}/${file}" digest)
        list(APPEND lines "${format} ${file} ${digest}")
      endforeach()
    endforeach()
    list(JOIN lines "\n" written)
    if(RECORD)
      file(WRITE "${manifest}" "${written}\n")
      break()
    endif()
    file(STRINGS "${manifest}" expected)
    list(JOIN expected "\n" expected)
    if(NOT written STREQUAL expected)
      message(SEND_ERROR "${name}/${capture}: the reports differ from ${manifest}\nexpected:\n${expected}\nwritten (in ${WORK}/${name}/${capture}):\n${written}")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} report set(s) differ")
endif()
