# Project-wide compile flags and helpers for one-library-per-folder rooms.

# ccache, when installed, makes the three builds of the suite (and CI's fresh
# clone on a machine that built before) reuse objects; tools/test.sh sets
# CCACHE_BASEDIR and CCACHE_NOHASHDIR so clones in other folders hit too.
find_program(TESSARYN_CCACHE ccache)
if(TESSARYN_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${TESSARYN_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER "${TESSARYN_CCACHE}")
endif()

set(TESSARYN_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
if(TESSARYN_WERROR)
  list(APPEND TESSARYN_WARNINGS -Werror)
endif()

# A packaging build (Debian's passes the build type None) gets no NDEBUG from
# CMake; the parsers' own asserts would then end the agent on input that a
# record's checks refuse, and ship a build that neither the fuzzers (built
# with NDEBUG) nor the other test builds ran.
if(CMAKE_BUILD_TYPE STREQUAL "None")
  add_compile_definitions(NDEBUG)
endif()

if(TESSARYN_SANITIZER STREQUAL "address")
  # GCC's -Wmaybe-uninitialized misfires under the sanitizers' instrumentation
  # (for example inside libstdc++'s <regex>); the normal build keeps it.
  list(APPEND TESSARYN_WARNINGS -Wno-maybe-uninitialized)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(TESSARYN_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TESSARYN_SANITIZER STREQUAL "")
  message(FATAL_ERROR "unknown TESSARYN_SANITIZER '${TESSARYN_SANITIZER}'")
endif()

# The sanitizer runtime's settings (one variable: gtest_discover_tests reads
# its properties as pairs) for every test of this build, so any ctest
# run behaves like CI: a report ends the process at once, so no test can pass
# over one; ThreadSanitizer reads the suppressions for uninstrumented
# third-party libraries. Child processes (the agent in end-to-end tests)
# inherit them.
set(TESSARYN_TEST_ENV "")
if(TESSARYN_SANITIZER STREQUAL "address")
  # UndefinedBehaviorSanitizer halts through -fno-sanitize-recover above.
  set(TESSARYN_TEST_ENV "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1")
elseif(TESSARYN_SANITIZER STREQUAL "thread")
  set(TESSARYN_TEST_ENV
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tools/tsan.supp:halt_on_error=1:second_deadlock_stack=1")
endif()
# Tests that run the agent binary from a script: the agent ends with _exit
# while tasks it never joins (by design) are still there or just ended, so
# ThreadSanitizer's thread-leak report does not apply to it.
set(TESSARYN_AGENT_TEST_PROPERTIES TIMEOUT 300)
if(TESSARYN_SANITIZER STREQUAL "thread")
  list(APPEND TESSARYN_AGENT_TEST_PROPERTIES ENVIRONMENT "${TESSARYN_TEST_ENV}:report_thread_leaks=0")
elseif(TESSARYN_TEST_ENV)
  list(APPEND TESSARYN_AGENT_TEST_PROPERTIES ENVIRONMENT "${TESSARYN_TEST_ENV}")
endif()
# The properties every discovered test case gets.
set(TESSARYN_TEST_PROPERTIES TIMEOUT 300)
if(TESSARYN_TEST_ENV)
  list(APPEND TESSARYN_TEST_PROPERTIES ENVIRONMENT "${TESSARYN_TEST_ENV}")
endif()

# tessaryn_library(name SOURCES ... DEPS ...): a room's library with the project's warnings.
# Headers are included by their path from the source root ("lib/fd/fd.h"), for
# the room and everyone linking it. DEPS lists every room whose header the
# library includes.
function(tessaryn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TESSARYN_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tessaryn_test(name SOURCES ... DEPS ... [PROPERTIES ...] [SLOW case ...]): a
# GoogleTest binary whose cases CTest runs one by one, with
# TESSARYN_TEST_PROPERTIES or, when given, PROPERTIES. The SLOW cases (full
# names, e.g. Suite.Case) wait for real periods of the agent; they carry the
# label "slow", so `ctest -LE slow` is the quick inner loop.
function(tessaryn_test name)
  if(NOT TESSARYN_TESTS OR TESSARYN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES;SLOW" ${ARGN})
  if(NOT ARG_PROPERTIES)
    set(ARG_PROPERTIES ${TESSARYN_TEST_PROPERTIES})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TESSARYN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT ARG_SLOW)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ${ARG_PROPERTIES})
    return()
  endif()
  list(JOIN ARG_SLOW ":" slow_filter)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_FILTER "-${slow_filter}" PROPERTIES ${ARG_PROPERTIES})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_FILTER "${slow_filter}" PROPERTIES ${ARG_PROPERTIES} LABELS slow)
endfunction()

# Appends "target folder" to the global PROPERTY and writes every line so far
# to <build>/FILE, which tools/check_layers.py reads.
function(tessaryn_declare_for_layers property file line)
  set_property(GLOBAL APPEND PROPERTY ${property} "${line}")
  get_property(lines GLOBAL PROPERTY ${property})
  list(JOIN lines "\n" text)
  file(WRITE "${PROJECT_BINARY_DIR}/${file}" "${text}\n")
endfunction()

# tessaryn_header_library(name): a room that is headers only (an INTERFACE
# library); tools/check_layers.py learns its folder from
# <build>/tessaryn_header_libraries.txt, as it learns the others' from their
# sources.
function(tessaryn_header_library name)
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  tessaryn_declare_for_layers(TESSARYN_HEADER_LIBRARIES tessaryn_header_libraries.txt "${name} ${folder}")
endfunction()

# tessaryn_uses_headers(target FOLDER ...): `target` includes the headers of
# these rooms without linking them (the HTTPS module takes their definitions
# from the agent binary at load). tools/check_layers.py reads the
# declarations from <build>/tessaryn_headers_only.txt.
function(tessaryn_uses_headers target)
  foreach(folder IN LISTS ARGN)
    tessaryn_declare_for_layers(TESSARYN_HEADERS_ONLY tessaryn_headers_only.txt "${target} ${folder}")
  endforeach()
endfunction()
