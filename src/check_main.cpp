// zul-check FILE...: checks description files before they are dropped.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "check.h"
#include "preflight.h"

int main(int argc, char** argv) {
  std::vector<std::string> paths(argv + 1, argv + argc);
  if (asks_host_check(paths)) return run_host_check(paths, stdout, stderr);
  return check_paths(paths, std::time(nullptr), stdout, stderr);
}
