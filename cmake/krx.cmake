# Shared build settings and helpers for every subsystem.

add_library(krx_options INTERFACE)
target_compile_features(krx_options INTERFACE cxx_std_20)
target_include_directories(krx_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(krx_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow>
  $<$<BOOL:${KRX_WERROR}>:-Werror>)
if(KRX_SANITIZE)
  target_compile_options(krx_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(krx_options INTERFACE -fsanitize=address,undefined)
endif()

# krx_add_library(NAME SOURCES a.cpp b.cpp DEPS krx_other)
function(krx_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC krx_options ${A_DEPS})
endfunction()

# krx_add_test(NAME SOURCES x_test.cpp DEPS krx_lib [LABELS slow])
# One GoogleTest binary per subsystem; every TEST is its own ctest case.
function(krx_add_test name)
  if(NOT KRX_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE krx_options ${A_DEPS} GTest::gmock GTest::gtest_main)
  set(props)
  if(A_LABELS)
    set(props PROPERTIES LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${props})
endfunction()

# krx_add_fuzzer(NAME SOURCES f.cpp DEPS krx_lib CORPUS dir)
# Plain builds: a replay test that feeds every file of CORPUS to the target.
# KRX_LIBFUZZER builds: a libFuzzer binary plus a short fuzzing run (label fuzz).
function(krx_add_fuzzer name)
  if(NOT KRX_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(KRX_LIBFUZZER)
    add_executable(${name} ${A_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE krx_options ${A_DEPS})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    add_test(NAME ${name}_run
      COMMAND sh -c "mkdir -p '${work}' && exec '$<TARGET_FILE:${name}>' -max_total_time=$\{KRX_FUZZ_SECONDS:-20\} -timeout=10 -rss_limit_mb=4096 '${work}' '${A_CORPUS}'")
    set_tests_properties(${name}_run PROPERTIES LABELS fuzz TIMEOUT 900)
  else()
    add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name} PRIVATE krx_options ${A_DEPS})
    add_test(NAME ${name}_replay COMMAND ${name} ${A_CORPUS})
    set_tests_properties(${name}_replay PROPERTIES LABELS replay)
  endif()
endfunction()
