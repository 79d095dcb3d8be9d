# Benchmarks: one Google Benchmark binary from bench/*.cpp, run by hand, never as a test.
if(NOT ZUL_BENCH)
  return()
endif()

find_package(benchmark REQUIRED)
add_executable(zul_bench bench/deploy.cpp bench/queue.cpp bench/reader.cpp bench/scan.cpp)
target_link_libraries(zul_bench PRIVATE zul benchmark::benchmark benchmark::benchmark_main)
