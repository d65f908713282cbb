krx_add_fuzzer(selection_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/selection_fuzzer.cpp
  DEPS krx_selection
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/selection)
