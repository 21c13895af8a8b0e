# Project-wide compile flags and helpers for one-library-per-folder rooms.

set(TESSARYN_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
if(TESSARYN_WERROR)
  list(APPEND TESSARYN_WARNINGS -Werror)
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

# tessaryn_library(name SOURCES ... DEPS ...): a room's library with the project's warnings.
function(tessaryn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TESSARYN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tessaryn_test(name SOURCES ... DEPS ...): a GoogleTest binary whose cases CTest runs one by one.
function(tessaryn_test name)
  if(NOT TESSARYN_TESTS OR TESSARYN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TESSARYN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
