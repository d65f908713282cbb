# DOS file view: look-ups and creation in large directories.
if(benchmark_FOUND AND TARGET krx_platform)
  add_executable(dosfs_bench ${CMAKE_CURRENT_SOURCE_DIR}/dosfs_bench.cpp)
  target_link_libraries(dosfs_bench PRIVATE krx_options krx_platform benchmark::benchmark)
endif()
