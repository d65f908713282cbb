krx_add_fuzzer(dosname_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dosname_fuzzer.cpp
  DEPS krx_platform
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/dosname)
