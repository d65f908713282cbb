# Compressed streams: LZ decoder and predictor decoder. The engine's sources
# are compiled into the target so that the fuzzer sees their coverage.
file(GLOB engine_fuzz_sources ${PROJECT_SOURCE_DIR}/engine/*.cpp)
list(FILTER engine_fuzz_sources EXCLUDE REGEX "(_test|_main)\\.cpp$")
krx_add_fuzzer(engine_stream_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_stream_fuzzer.cpp ${engine_fuzz_sources}
  DEPS krx_services krx_base krx_platform
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/engine_stream)
