// The service's messages on standard error, with the journal's priority when it reads them.
#include "report.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "text.h"

namespace {

// Reads the decimal number at the front of text, moving text past it; false if none.
bool take_number(std::string_view& text, unsigned long long& value) {
  size_t i = 0;
  value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    unsigned long long digit = static_cast<unsigned long long>(text[i] - '0');
    if (value > (~0ULL - digit) / 10) return false;
    value = value * 10 + digit;
    ++i;
  }
  text.remove_prefix(i);
  return i > 0;
}

// Decided once: the descriptors keep their files for the life of the process.
bool is_journal(int fd) {
  static const bool out = is_journal_stream(1, std::getenv("JOURNAL_STREAM"));
  static const bool err = is_journal_stream(2, std::getenv("JOURNAL_STREAM"));
  return fd == 1 ? out : fd == 2 ? err : false;
}

}  // namespace

bool is_journal_stream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  std::string_view text(journal_stream);
  unsigned long long device, inode;
  if (!take_number(text, device) || text.empty() || text.front() != ':') return false;
  text.remove_prefix(1);
  if (!take_number(text, inode) || !text.empty()) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

std::string journal_prefix(int fd, priority level) {
  if (!is_journal(fd)) return {};
  return "<" + std::to_string(static_cast<int>(level)) + ">";
}

void print_fatal(std::string_view what, int err) {
  std::fflush(stdout);
  std::string line = journal_prefix(2, priority::error);
  line += what;
  line += ": ";
  line += std::strerror(err);
  line += '\n';
  put(stderr, line);
}

void report(priority level, std::string_view text) {
  std::string line = journal_prefix(2, level);
  line += "zul-launcher: ";
  line += text;
  line += '\n';
  put(stderr, line);
}

void report(std::string_view text) {
  report(priority::warning, text);
}
