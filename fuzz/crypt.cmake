# Encrypted archives: decryption of hostile .KRE bytes, and round trips of
# arbitrary plain data by both methods.
# Seeds (fuzz/corpus/kre_fuzzer): files written by kcrypt C and CF from small
# archives with the password "password", plus a few cut and damaged copies.
# The crypt sources are compiled into the target so that libFuzzer sees their
# coverage.
if(TARGET krx_crypt)
  set(crypt_src ${PROJECT_SOURCE_DIR}/crypt)
  krx_add_fuzzer(kre_fuzzer
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/kre_fuzzer.cpp ${crypt_src}/kre.cpp
                         ${crypt_src}/md5.cpp ${crypt_src}/passes.cpp
                 DEPS PkgConfig::NETTLE
                 CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/kre_fuzzer)
endif()
