krx_add_fuzzer(settings_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/settings_fuzzer.cpp
  DEPS krx_shell krx_base krx_services krx_platform
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/settings)
