krx_add_fuzzer(archive_cdir_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/archive_cdir_fuzzer.cpp
  DEPS krx_archive
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/archive_cdir)
krx_add_fuzzer(archive_file_fuzzer
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/archive_file_fuzzer.cpp
  DEPS krx_archive
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/archive_file)
# Coverage feedback from the archive code itself, not only from the targets.
if(KRX_LIBFUZZER)
  target_compile_options(krx_archive PRIVATE -fsanitize=fuzzer-no-link)
endif()
