# The engine against zlib and the gzip, zstd and xz tools:
#   build/<flavour>/bench/engine_bench FILE...   (or bench/engine/run.sh)
find_package(ZLIB QUIET)
if(ZLIB_FOUND AND TARGET krx_engine AND TARGET krx_profiles)
  add_executable(engine_bench ${CMAKE_CURRENT_SOURCE_DIR}/engine/engine_bench.cpp)
  target_link_libraries(engine_bench PRIVATE krx_options krx_profiles krx_master_embedded
    krx_engine krx_services krx_base krx_platform ZLIB::ZLIB)
endif()
