krx_add_fuzzer(kvis_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kvis_fuzzer.cpp
  DEPS krx_kvis
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/kvis)
