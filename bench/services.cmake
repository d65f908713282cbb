# File slots and virtual memory: the write cache against plain host writes,
# and block allocation and access resident and swapped.
if(benchmark_FOUND AND TARGET krx_services)
  add_executable(services_bench ${CMAKE_CURRENT_SOURCE_DIR}/services_bench.cpp)
  target_link_libraries(services_bench PRIVATE krx_options krx_services krx_base krx_platform
                        benchmark::benchmark)
endif()
