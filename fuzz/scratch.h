// The fuzz targets' scratch folder: one per run, in memory (the writers sync each file), and
// removed when the run ends without a finding, so that fuzz/run leaves nothing behind.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "require.h"

/// The run's folder /dev/shm/zul-fuzz-NAME-XXXXXX, made at the first call.
inline const std::string& scratch_folder(const char* name) {
  static std::string made;
  if (made.empty()) {
    made = std::string("/dev/shm/zul-fuzz-") + name + "-XXXXXX";
    require(mkdtemp(made.data()) != nullptr, "no temporary folder");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
  }
  return made;
}
