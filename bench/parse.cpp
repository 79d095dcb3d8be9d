// The yardstick of zul-check on a folder as a whole process: a program that only reads and
// parses every regular file the folders list, as zul-check's own reader does.
//
// Usage: zul_parse FOLDER... Prints the files it parsed.
#include <dirent.h>
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "exp/description_file.h"

int main(int argc, char** argv) {
  int64_t files = 0;
  std::string content;
  for (int i = 1; i < argc; ++i) {
    DIR* d = opendir(argv[i]);
    if (d == nullptr) return 1;
    while (const dirent* e = readdir(d)) {
      if (e->d_type != DT_REG) continue;
      const file_read got =
          read_file(AT_FDCWD, std::string(argv[i]) + "/" + e->d_name, false, content);
      files += got.record ? 1 : 0;
    }
    closedir(d);
  }
  std::printf("%lld\n", static_cast<long long>(files));
  return 0;
}
