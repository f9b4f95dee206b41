# Build helpers shared by every folder: one library per folder, tests beside the code.

set(VANTORIX_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(VANTORIX_WERROR)
  list(APPEND VANTORIX_WARNINGS -Werror)
endif()

# Debug sections are most of every test program's size; compressed, a full
# dev plus asan tree fits on a small disk.
if(VANTORIX_COMPRESS_DEBUG)
  add_compile_options(-gz)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

if(VANTORIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Each sanitizer check keeps a record pointing at its source name and type:
  # twelve million relative relocations in the largest program, a third of its
  # size. A fixed-address program needs none (the linker here cannot pack them).
  add_link_options(-fsanitize=address,undefined -no-pie)
endif()
if(VANTORIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VANTORIX_FUZZ needs clang")
  endif()
  # clang 14 cannot assemble coroutine frames under UBSan's function-type
  # check ("Cannot represent a difference across sections").
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(VANTORIX_FUZZING=1)
endif()

# vantorix_library(<name> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] SOURCES ...)
# Every library gets the repository root as its include root, so headers are
# included by their folder: #include "common/result.h".
function(vantorix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(vantorix_${name} STATIC ${ARG_SOURCES})
  add_library(vx::${name} ALIAS vantorix_${name})
  target_include_directories(vantorix_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(vantorix_${name} PRIVATE ${VANTORIX_WARNINGS})
  target_link_libraries(vantorix_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY VANTORIX_LIBRARIES vantorix_${name})
endfunction()

# vantorix_test(<name> SOURCES ... [DEPS ...] [PROPERTIES ...])
# One GoogleTest program per test file group; each test case becomes its own
# ctest entry so ctest -j spreads them over the cores.
function(vantorix_test name)
  if(NOT VANTORIX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VANTORIX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VANTORIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VANTORIX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(test_properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND test_properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${test_properties})
  set_property(GLOBAL APPEND PROPERTY VANTORIX_TEST_TARGETS ${name})
endfunction()

# vantorix_fuzzer(<name> SOURCES ... DEPS ...): a libFuzzer program with its
# seed corpus in fuzz/corpus/<name>.
function(vantorix_fuzzer name)
  if(NOT VANTORIX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_compile_options(fuzz_${name} PRIVATE ${VANTORIX_WARNINGS})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VANTORIX_FUZZERS fuzz_${name})
endfunction()
