# Test and expand decoders of compressed programs. Seeds: the test programs
# HELLO.COM and MZSMALL.EXE packed by exepack_packtool (file_*: mode byte 0
# and the whole file; chunk_*/reloc_*: mode byte 1 or 2 and a block body).
krx_add_fuzzer(exepack_fuzzer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/exepack_fuzzer.cpp
  DEPS krx_exepack CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/exepack)
