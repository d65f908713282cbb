# Encrypted archives: decryption of hostile .KRE bytes, and round trips of
# arbitrary plain data by both methods.
# Seeds (fuzz/corpus/kre_fuzzer): files written by kcrypt C and CF from small
# archives with the password "password", plus a few cut and damaged copies.
if(TARGET krx_crypt)
  krx_add_fuzzer(kre_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/kre_fuzzer.cpp DEPS krx_crypt
                 CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/kre_fuzzer)
endif()
