# libFuzzer targets: one executable per fuzz/*.cpp, over a library built with the sanitizers.
if(NOT ZUL_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ZUL_FUZZ needs clang (libFuzzer): use the fuzz preset")
endif()

# The library and the mains carry the coverage hooks and the sanitizers; only the fuzz
# targets link libFuzzer's main.
set(zul_fuzz_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all
  -fno-omit-frame-pointer)
foreach(target zul zul_preflight zul-launcher zul-check)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link ${zul_fuzz_sanitizers})
endforeach()
foreach(target zul-launcher zul-check)
  target_link_options(${target} PRIVATE -fsanitize=address,undefined)
endforeach()

foreach(name check_json due_key escaping host_report json_text kv_quote occupancy overlap plan reader
  records relay reported requests schedule sh_words shell_quote validate views)
  add_executable(fuzz_${name} fuzz/${name}.cpp)
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${zul_fuzz_sanitizers})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${name} PRIVATE zul)
endforeach()

# The host report's target links the host check's library and its JSON reader.
target_link_libraries(fuzz_host_report PRIVATE zul_preflight nlohmann_json::nlohmann_json)
# The JSON writer's targets parse its text back.
foreach(name check_json json_text)
  target_link_libraries(fuzz_${name} PRIVATE zul_preflight nlohmann_json::nlohmann_json)
endforeach()
# The run records' target reads them back through the view and parses its JSON.
target_link_libraries(fuzz_records PRIVATE zul_preflight nlohmann_json::nlohmann_json)
