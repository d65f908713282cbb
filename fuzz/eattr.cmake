krx_add_fuzzer(eattr_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/eattr_fuzzer.cpp
  DEPS krx_platform
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/eattr)
