// zul-check FILE...: checks description files before they are dropped.
#include <ctime>
#include <string>
#include <vector>

#include "check.h"

int main(int argc, char** argv) {
  std::vector<std::string> paths(argv + 1, argv + argc);
  return check_paths(paths, std::time(nullptr), stdout, stderr);
}
