# Central directory write and read for many entries, and damage protection
# (protect, test, repair) over a large archive.
if(benchmark_FOUND AND TARGET krx_archive)
  add_executable(archive_bench ${CMAKE_CURRENT_SOURCE_DIR}/archive_bench.cpp)
  target_link_libraries(archive_bench PRIVATE krx_options krx_archive benchmark::benchmark)
endif()
