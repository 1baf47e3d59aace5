# Shared build settings for every target of our own, and the helpers that
# declare a component library, its test executables and the benchmarks.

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
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock
                        orvelle_options)
  target_compile_definitions(${name} PRIVATE
                             ORVELLE_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}")
  # orvelle_testing/services.hpp: the check for a service a test needs.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/support/testing)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  # scripts/test exports the addresses of its private X and PulseAudio
  # servers; a test without the label does not see them, so it cannot come
  # to depend on a service silently.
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
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark orvelle_options)
endfunction()
