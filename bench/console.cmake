# Screen output and the error log: lines per second through ShowMessage to a
# file, through the screen model with colours and scrolling, and log entries,
# against plain stdio writes.
if(benchmark_FOUND AND TARGET krx_base)
  add_executable(console_bench ${CMAKE_CURRENT_SOURCE_DIR}/console_bench.cpp)
  target_link_libraries(console_bench PRIVATE krx_options krx_base krx_platform
                        benchmark::benchmark)
endif()
