# Shared settings for every tarn target: warnings (build tree only, so the
# exported package carries none of them) and the library helper.

add_library(tarn_warnings INTERFACE)
target_compile_options(tarn_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference
  -Wimplicit-fallthrough -Wmissing-declarations
  # Designated initialisers leave the other fields of a record at their
  # defaults on purpose.
  -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tarn_warnings INTERFACE
    # GCC 12 reports false overlaps in inlined std::string concatenation at
    # -O3, and "maybe uninitialized" strings inside designated initialisers.
    -Wno-restrict -Wno-maybe-uninitialized)
endif()
if(TARN_WARNINGS_AS_ERRORS)
  target_compile_options(tarn_warnings INTERFACE -Werror)
endif()

# The installed libraries, gathered by tarn_add_library for TarnInstall.cmake.
set_property(GLOBAL PROPERTY TARN_INSTALL_TARGETS "")

# tarn_add_library(<component> SOURCES ... DEPENDS ...)
# Creates target tarn_<component>, alias tarn::<component>, exported as
# tarn::<component>, with public headers under <dir>/include.
function(tarn_add_library component)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  set(target tarn_${component})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_link_libraries(${target} PUBLIC ${ARG_DEPENDS} PRIVATE $<BUILD_INTERFACE:tarn_warnings>)
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      $<INSTALL_INTERFACE:include>)
    target_compile_features(${target} PUBLIC cxx_std_23)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_DEPENDS})
    target_include_directories(${target} INTERFACE
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      $<INSTALL_INTERFACE:include>)
    target_compile_features(${target} INTERFACE cxx_std_23)
  endif()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${component})
  add_library(tarn::${component} ALIAS ${target})
  set_property(GLOBAL APPEND PROPERTY TARN_INSTALL_TARGETS ${target})
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ DESTINATION include)
endfunction()

# tarn_add_test(<name> SOURCES ... DEPENDS ...): one GoogleTest executable
# whose cases ctest discovers one by one.
function(tarn_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gmock GTest::gtest_main
    $<BUILD_INTERFACE:tarn_warnings>)
  set(props "")
  if(ARG_LABELS)
    set(props PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${props})
endfunction()
