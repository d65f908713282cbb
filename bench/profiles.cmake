# What masters per file type buy on many small files (bench/profiles.sh runs
# it beside zip, 7z and zstd with a trained dictionary):
#   build/<flavour>/bench/profiles_bench DIR [METHOD...]
if(TARGET krx_profiles AND TARGET krx_archive)
  add_executable(profiles_bench ${CMAKE_CURRENT_SOURCE_DIR}/profiles_bench.cpp)
  target_link_libraries(profiles_bench PRIVATE krx_options krx_archive krx_profiles krx_master_embedded
    krx_engine krx_services krx_base krx_platform)
endif()
