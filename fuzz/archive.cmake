krx_add_fuzzer(archive_cdir_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/archive_cdir_fuzzer.cpp
  DEPS krx_archive
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/archive_cdir)
krx_add_fuzzer(archive_file_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/archive_file_fuzzer.cpp
  DEPS krx_archive
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/archive_file)
