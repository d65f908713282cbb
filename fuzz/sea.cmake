# Self-extracting archives: the header search and the payload of the
# extraction module.
krx_add_fuzzer(sea_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sea_fuzzer.cpp
  DEPS krx_sea
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/sea)
