krx_add_fuzzer(tagfile_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tagfile_fuzzer.cpp
  DEPS krx_archive
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/tagfile)
