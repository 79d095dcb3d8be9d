// The service's messages on standard error.
#include "report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

void print_fatal(std::string_view what, int err) {
  std::fflush(stdout);
  std::string line(what);
  line += ": ";
  line += std::strerror(err);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void report(priority, std::string_view text) {
  std::string line = "zul-launcher: ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void report(std::string_view text) {
  report(priority::warning, text);
}
