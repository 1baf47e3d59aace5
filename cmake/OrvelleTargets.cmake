# Shared build settings for every target of our own, and the helpers that
# declare a component library, its test executables and the benchmarks.

include(OrvelleTestCosts)

add_library(orvelle_options INTERFACE)
target_compile_options(orvelle_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow
                       -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused
                       -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
if(ORVELLE_WERROR)
  # g++ 12 reports moves of std::optional and std::variant as reads of
  # uninitialised memory depending on optimisation level and sanitizer; that
  # one stays a warning so a flag change cannot break the build.
  target_compile_options(orvelle_options INTERFACE -Werror -Wno-error=maybe-uninitialized)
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
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                             PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE orvelle_options)
endfunction()

# orvelle_test(NAME SOURCES... DEPS... LABELS...): one test executable per
# unit, registered with CTest. LABELS name the services a test needs
# (xvfb, pulse) and "threaded" for the ThreadSanitizer run.
function(orvelle_test name)
  if(NOT ORVELLE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  _orvelle_code_options(ORVELLE_TEST_CODE_OPTIONS "(^|/)tests/[^/]*_test\\.cpp$" ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock
                        orvelle_options)
  target_compile_definitions(${name} PRIVATE
                             ORVELLE_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}")
  # orvelle_testing/services.hpp: the check for a service a test needs.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/support/testing)
  # A test that needs X gets a fresh X server of its own (scripts/with-xvfb).
  if("xvfb" IN_LIST ARG_LABELS)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-xvfb $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # Longest first in a parallel run (cmake/OrvelleTestCosts.cmake).
  set(_cost ${ORVELLE_TEST_DEFAULT_COST})
  foreach(_entry IN LISTS ORVELLE_TEST_COSTS)
    if(_entry MATCHES "^${name}=(.*)$")
      set(_cost ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set_tests_properties(${name} PROPERTIES COST ${_cost})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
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
    set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION "${_unset}")
  endif()
endfunction()

# orvelle_bench(NAME SOURCES... DEPS...): a Google Benchmark program.
function(orvelle_bench name)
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
