# Benchmarks: one Google Benchmark binary from bench/*.cpp, run by hand, never as a test.
if(NOT ZUL_BENCH)
  return()
endif()

find_package(benchmark REQUIRED)
file(GLOB zul_bench_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*.cpp)
add_executable(zul_bench ${zul_bench_sources})
target_link_libraries(zul_bench PRIVATE zul benchmark::benchmark benchmark::benchmark_main)
