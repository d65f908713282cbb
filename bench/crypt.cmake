# Micro-benchmarks of the kcrypt passes in memory (bench/crypt.sh compares the
# whole tool with peer tools).
if(benchmark_FOUND AND TARGET krx_crypt)
  add_executable(crypt_bench ${CMAKE_CURRENT_LIST_DIR}/crypt_bench.cpp)
  target_link_libraries(crypt_bench PRIVATE krx_options krx_crypt benchmark::benchmark_main)
endif()
