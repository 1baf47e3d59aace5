# Shared build settings for every target of our own, and the helpers that
# declare a component library, its test executables and the benchmarks.

include(OrvelleTestCosts)
include(OrvelleFoundFiles)

# The tests' temporary folders: each CTest test runs with TMPDIR set to a
# folder of its own under this root (one root per build folder, so two builds
# can test at once), made before the run and checked for leftovers after it
# (scripts/test-tmp, through the fixture tests orvelle_finish_tests adds).
string(MD5 _orvelle_build_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_orvelle_build_hash}" 0 8 _orvelle_build_hash)
set(ORVELLE_TEST_TMP "/tmp/orvelle-tests-${_orvelle_build_hash}" CACHE PATH
    "Root of the tests' temporary folders")

add_library(orvelle_options INTERFACE)
target_compile_options(orvelle_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow
                       -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused
                       -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
# g++ 12's flow-based warnings depend on what it inlines: at -O3 (Release)
# and under ThreadSanitizer they report its own library code inlined into ours
# (moves of std::optional and std::variant read as uninitialised, std::vector
# growth as writes past a zero-sized region, std::vector<bool> as a null
# dereference, std::string::insert as an overlapping memcpy), never a fault in
# this tree. The -O1 sanitizer build that scripts/test makes sees our code as
# written and keeps them, as errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND (ORVELLE_TSAN OR CMAKE_BUILD_TYPE STREQUAL "Release"))
  target_compile_options(orvelle_options INTERFACE -Wno-uninitialized -Wno-maybe-uninitialized
                         -Wno-stringop-overflow -Wno-null-dereference -Wno-restrict)
endif()
if(ORVELLE_WERROR)
  target_compile_options(orvelle_options INTERFACE -Werror)
endif()
if(ORVELLE_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_options(orvelle_options INTERFACE ${_san})
  target_link_options(orvelle_options INTERFACE ${_san})
  target_compile_definitions(orvelle_options INTERFACE _GLIBCXX_ASSERTIONS)
endif()
if(ORVELLE_TSAN)
  set(_tsan -fsanitize=thread -fno-omit-frame-pointer)
  target_compile_options(orvelle_options INTERFACE ${_tsan})
  target_link_options(orvelle_options INTERFACE ${_tsan})
endif()

# The linker of our programs (passed as -fuse-ld=NAME): scripts/test takes
# gold, which links the sanitized test programs in about half the time of the
# default one; empty keeps the compiler's default.
set(ORVELLE_LINKER "" CACHE STRING "Linker for our programs (-fuse-ld=NAME), e.g. gold")
if(ORVELLE_LINKER)
  target_link_options(orvelle_options INTERFACE -fuse-ld=${ORVELLE_LINKER})
endif()

# Compile options for the gtest files of the tests (tests/*_test.cpp of a test
# target) and for every source of the benchmarks, put after the build type's
# flags. scripts/test builds that code at -Og: about 40% less compile time than
# -O1 for gtest bodies, with the same sanitizers and warning flags. The
# libraries under test and the tests' helper sources keep the build type's
# level: a helper such as core/tests/track_reference.cpp must give the same
# numbers as the library bit for bit, and at -Og it does not.
set(ORVELLE_TEST_CODE_OPTIONS "" CACHE STRING
    "Compile options for the gtest files (tests/*_test.cpp) of test targets, e.g. -Og")
set(ORVELLE_BENCH_CODE_OPTIONS "" CACHE STRING
    "Compile options for the benchmark programs' sources, e.g. -Og where they are only compiled")

# _orvelle_code_options(OPTIONS_VAR REGEX SOURCES...): gives the sources whose
# path matches REGEX the options in ${OPTIONS_VAR}.
function(_orvelle_code_options options_var regex)
  if(NOT ${options_var})
    return()
  endif()
  foreach(_src IN LISTS ARGN)
    # A source shared by several targets of a folder gets them once.
    get_property(_done SOURCE ${_src} PROPERTY ORVELLE_CODE_OPTIONS_SET)
    if(_src MATCHES "${regex}" AND NOT _done)
      set_property(SOURCE ${_src} APPEND PROPERTY COMPILE_OPTIONS ${${options_var}})
      set_property(SOURCE ${_src} PROPERTY ORVELLE_CODE_OPTIONS_SET ON)
    endif()
  endforeach()
endfunction()

# orvelle_library(NAME SOURCES... DEPS...): one static library per component,
# with its public headers under include/.
function(orvelle_library name)
  orvelle_record_found_files()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                             PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE orvelle_options)
endfunction()

# orvelle_test(NAME SOURCES... DEPS... LABELS... [ALONE FILTER...] [EACH_CASE]
#              [TIMEOUT S]):
# one test executable per unit, registered with CTest. LABELS name the
# services a test needs (xvfb, pulse) and "threaded" for the ThreadSanitizer
# run. Each ALONE filter (a GoogleTest name such as "Suite.Case") becomes a
# CTest test of its own, NAME.Case, run by the same program: a test that may
# have to skip where it runs (no privilege to mount a disk, no camera) then
# shows as skipped in CTest's summary (the program ends with 77 when every
# test it ran skipped) without hiding the others, which stay in NAME.
# EACH_CASE makes every case of the program such a test, and NAME none: for
# a program of long cases (exports, speech, windows driven through X), which
# a parallel run then spreads over the cores, each case with the whole
# TIMEOUT to itself. Its cases are read from its tests/*_test.cpp sources
# (_orvelle_test_cases), and CMake runs again when one of those changes.
# TIMEOUT (300 s unless given) and the cost (cmake/OrvelleTestCosts.cmake,
# by entry name, else by NAME) hold for each entry.
# orvelle_test_entries(NAME OUT) gives the CTest names of a test.
function(orvelle_test name)
  orvelle_record_found_files()
  if(NOT ORVELLE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "EACH_CASE" "TIMEOUT" "SOURCES;DEPS;LABELS;ALONE" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  _orvelle_code_options(ORVELLE_TEST_CODE_OPTIONS "(^|/)tests/[^/]*_test\\.cpp$" ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest orvelle_gtest_main GTest::gmock
                        orvelle_options)
  target_compile_definitions(${name} PRIVATE
                             ORVELLE_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}")
  # orvelle_testing/services.hpp: the check for a service a test needs.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/support/testing)
  # A test that needs X gets a fresh X server of its own (scripts/with-xvfb).
  set(_command $<TARGET_FILE:${name}>)
  if("xvfb" IN_LIST ARG_LABELS)
    set(_command ${PROJECT_SOURCE_DIR}/scripts/with-xvfb $<TARGET_FILE:${name}>)
  endif()
  set(_entries ${name})
  if(ARG_EACH_CASE)
    _orvelle_test_cases(_cases ${ARG_SOURCES})
    if(NOT _cases)
      message(FATAL_ERROR "${name}: EACH_CASE found no case in its tests/*_test.cpp sources")
    endif()
    set(_entries "")
    foreach(_filter IN LISTS _cases)
      string(REGEX REPLACE "^.*\\." "" _case "${_filter}")
      add_test(NAME ${name}.${_case} COMMAND ${_command}
                                             --gtest_filter=${_filter}:*/${_filter}/*)
      list(APPEND _entries ${name}.${_case})
    endforeach()
    # A case the program does not hold (compiled out where a library is
    # missing) runs nothing: CTest shows that as not run, not as passed.
    set_tests_properties(${_entries} PROPERTIES SKIP_REGULAR_EXPRESSION
                         "Running 0 tests from 0 test suites")
  elseif(ARG_ALONE)
    list(JOIN ARG_ALONE ":" _alone)
    add_test(NAME ${name} COMMAND ${_command} --gtest_filter=-${_alone})
    foreach(_filter IN LISTS ARG_ALONE)
      string(REGEX REPLACE "^.*\\." "" _case "${_filter}")
      add_test(NAME ${name}.${_case} COMMAND ${_command} --gtest_filter=${_filter})
      list(APPEND _entries ${name}.${_case})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${_command})
  endif()
  set_property(GLOBAL PROPERTY ORVELLE_TEST_ENTRIES_${name} ${_entries})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Longest first in a parallel run (cmake/OrvelleTestCosts.cmake).
  set(_program_cost ${ORVELLE_TEST_DEFAULT_COST})
  foreach(_listed IN LISTS ORVELLE_TEST_COSTS)
    if(_listed MATCHES "^${name}=(.*)$")
      set(_program_cost ${CMAKE_MATCH_1})
    endif()
  endforeach()
  foreach(_entry IN LISTS _entries)
    set(_cost ${_program_cost})
    foreach(_listed IN LISTS ORVELLE_TEST_COSTS)
      if(_listed MATCHES "^${_entry}=(.*)$")
        set(_cost ${CMAKE_MATCH_1})
      endif()
    endforeach()
    set_tests_properties(${_entry} PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${_cost}
                         SKIP_RETURN_CODE 77)
  endforeach()
  if(ARG_LABELS)
    set_tests_properties(${_entries} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  # A test without the label sees no X server (the one of a developer's
  # session included) and not the private PulseAudio server scripts/test
  # exports, so it cannot come to depend on a service silently.
  set(_unset "")
  if(NOT "xvfb" IN_LIST ARG_LABELS)
    list(APPEND _unset "DISPLAY=unset:")
  endif()
  if(NOT "pulse" IN_LIST ARG_LABELS)
    list(APPEND _unset "PULSE_SERVER=unset:")
  endif()
  if(_unset)
    set_tests_properties(${_entries} PROPERTIES ENVIRONMENT_MODIFICATION "${_unset}")
  endif()
  orvelle_test_tmp(${_entries})
endfunction()

# _orvelle_test_cases(OUT SOURCES...): "Suite.Case" for each TEST, TEST_F and
# TEST_P written in the sources named tests/*_test.cpp (disabled cases left
# out; a TEST_P's entry runs every parameter of it), which CMake then watches.
# A case macro it cannot read stops the configuration, so no case is left
# without an entry.
function(_orvelle_test_cases out_var)
  set(_cases "")
  foreach(_src IN LISTS ARGN)
    if(NOT _src MATCHES "(^|/)tests/[^/]*_test\\.cpp$")
      continue()
    endif()
    get_filename_component(_path ${_src} ABSOLUTE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_path})
    file(READ ${_path} _text)
    string(REGEX MATCHALL "\n(TEST|TEST_F|TEST_P)\\([ \n]*[A-Za-z0-9_]+[ \n]*,[ \n]*[A-Za-z0-9_]+[ \n]*\\)"
           _found "\n${_text}")
    string(REGEX MATCHALL "\n(GTEST_TEST|TYPED_TEST|TYPED_TEST_P|TEST|TEST_F|TEST_P)\\("
           _macros "\n${_text}")
    list(LENGTH _found _read)
    list(LENGTH _macros _written)
    if(NOT _read EQUAL _written)
      message(FATAL_ERROR "${_path}: EACH_CASE reads TEST, TEST_F and TEST_P cases only")
    endif()
    foreach(_case IN LISTS _found)
      string(REGEX REPLACE "[ \n]" "" _case "${_case}")
      string(REGEX REPLACE "^TEST(_F|_P)?\\(([A-Za-z0-9_]+),([A-Za-z0-9_]+)\\)$" "\\2.\\3"
             _case "${_case}")
      if(NOT _case MATCHES "(^|\\.)DISABLED_")
        list(APPEND _cases ${_case})
      endif()
    endforeach()
  endforeach()
  set(${out_var} ${_cases} PARENT_SCOPE)
endfunction()

# orvelle_test_tmp(TEST...): gives each test its own TMPDIR under
# ORVELLE_TEST_TMP, made before the run and checked after it, and a folder in
# the build for the pictures it writes for people to look at
# (ORVELLE_TEST_PICTURES, test-pictures/TEST). orvelle_test calls it; tests
# added with add_test call it themselves.
function(orvelle_test_tmp)
  foreach(_test IN LISTS ARGN)
    set_property(TEST ${_test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
                 "TMPDIR=set:${ORVELLE_TEST_TMP}/${_test}"
                 "ORVELLE_TEST_PICTURES=set:${PROJECT_BINARY_DIR}/test-pictures/${_test}")
    set_property(TEST ${_test} APPEND PROPERTY FIXTURES_REQUIRED orvelle_tmp)
    set_property(GLOBAL APPEND PROPERTY ORVELLE_TEST_TMP_NAMES ${_test})
  endforeach()
endfunction()

# Called last in the top folder: the fixture tests that make the temporary
# folders before the run and name what the tests left in them after it.
function(orvelle_finish_tests)
  if(NOT ORVELLE_TESTS)
    return()
  endif()
  get_property(_names GLOBAL PROPERTY ORVELLE_TEST_TMP_NAMES)
  list(JOIN _names "\n" _lines)
  file(WRITE ${PROJECT_BINARY_DIR}/test-tmp-names.txt "${_lines}\n")
  add_test(NAME orvelle_tmp_setup COMMAND ${PROJECT_SOURCE_DIR}/scripts/test-tmp setup
                                          ${ORVELLE_TEST_TMP}
                                          ${PROJECT_BINARY_DIR}/test-tmp-names.txt)
  add_test(NAME orvelle_tmp_check COMMAND ${PROJECT_SOURCE_DIR}/scripts/test-tmp check
                                          ${ORVELLE_TEST_TMP})
  set_tests_properties(orvelle_tmp_setup PROPERTIES FIXTURES_SETUP orvelle_tmp)
  set_tests_properties(orvelle_tmp_check PROPERTIES FIXTURES_CLEANUP orvelle_tmp)
endfunction()

function(orvelle_test_entries name out_var)
  get_property(_entries GLOBAL PROPERTY ORVELLE_TEST_ENTRIES_${name})
  set(${out_var} ${_entries} PARENT_SCOPE)
endfunction()

# orvelle_bench(NAME SOURCES... DEPS...): a Google Benchmark program.
function(orvelle_bench name)
  orvelle_record_found_files()
  if(NOT ORVELLE_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  _orvelle_code_options(ORVELLE_BENCH_CODE_OPTIONS "" ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark orvelle_options)
endfunction()

# orvelle_forbid_links(TARGET FORBIDDEN...): fails the configuration when
# TARGET links any of FORBIDDEN, directly or through the libraries it links
# (every dependency must be declared before the call). A layer that must
# build without a toolkit says so here, so a new dependency cannot slip in.
function(orvelle_forbid_links target)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    set(libs "")
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND libs ${direct})
      endif()
    endif()
    get_target_property(usage ${t} INTERFACE_LINK_LIBRARIES)
    if(usage)
      list(APPEND libs ${usage})
    endif()
    foreach(lib IN LISTS libs)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      list(APPEND todo ${lib})
    endforeach()
  endwhile()
  foreach(bad IN LISTS ARGN)
    if(bad IN_LIST seen)
      message(FATAL_ERROR "${target} must not link ${bad}")
    endif()
  endforeach()
endfunction()
