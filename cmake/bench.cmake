# Benchmarks: one Google Benchmark binary from bench/*.cpp, run by hand, never as a test.
if(NOT ZUL_BENCH)
  return()
endif()

find_package(benchmark REQUIRED)
add_executable(zul_bench bench/deploy.cpp bench/nodes.cpp bench/queue.cpp bench/reader.cpp bench/runs.cpp
  bench/scan.cpp)
target_link_libraries(zul_bench PRIVATE zul zul_preflight benchmark::benchmark
  benchmark::benchmark_main)

# How late starts come, wake-ups beside the plain loop: real services over the tests' stand-ins.
add_executable(zul_lateness bench/lateness.cpp)
target_include_directories(zul_lateness PRIVATE ${PROJECT_SOURCE_DIR}/tests)
if(NOT TARGET kv-decode)
  add_executable(kv-decode tests/support/kv_decode_main.cpp)
  target_include_directories(kv-decode PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
target_compile_definitions(zul_lateness PRIVATE ZUL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  ZUL_KV_DECODE="$<TARGET_FILE:kv-decode>")
target_link_libraries(zul_lateness PRIVATE zul)
add_dependencies(zul_lateness kv-decode)

# The floor and the plain loop that bench/whole-scan sets beside the whole service.
add_executable(zul_floor bench/floor.cpp)

# What zul-check on a folder is set beside as a whole process: reading and parsing the files.
add_executable(zul_parse bench/parse.cpp)
target_link_libraries(zul_parse PRIVATE zul)

# How late a start comes during another experiment's build, beside the same start alone.
add_executable(zul_build_lateness bench/build_lateness.cpp)
target_include_directories(zul_build_lateness PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(zul_build_lateness PRIVATE ZUL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  ZUL_KV_DECODE="$<TARGET_FILE:kv-decode>")
target_link_libraries(zul_build_lateness PRIVATE zul)
add_dependencies(zul_build_lateness kv-decode)
