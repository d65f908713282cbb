# kxexe coder speed (Google Benchmark); sizes: bench/exepack-sizes.sh.
if(benchmark_FOUND)
  add_executable(exepack_bench ${CMAKE_CURRENT_SOURCE_DIR}/exepack_bench.cpp)
  target_link_libraries(exepack_bench PRIVATE krx_options krx_exepack benchmark::benchmark)
endif()
