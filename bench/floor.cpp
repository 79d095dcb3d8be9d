// The two sides bench/whole-scan sets beside the service: the floor (list the folder, open,
// read and close each file) and the plain loop (each file read line by line into a record
// of its own, and its date converted), each one pass per line read on standard input.
//
// Usage: zul_floor floor|loop FOLDER. For each line on standard input it makes one pass over
// FOLDER and writes the nanoseconds the process ran during it (/proc/self/schedstat, as the
// scheduler counts them) and the files it read, on one line.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The first field of /proc/self/schedstat: nanoseconds on a processor.
int64_t ran_ns() {
  FILE* f = std::fopen("/proc/self/schedstat", "r");
  if (f == nullptr) return -1;
  long long ns = -1;
  if (std::fscanf(f, "%lld", &ns) != 1) ns = -1;
  std::fclose(f);
  return ns;
}

// Open, read to the end and close each regular file the listing names.
int64_t floor_pass(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return -1;
  std::vector<char> buffer(size_t{64} * 1024);
  std::string path;
  int64_t files = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_type != DT_REG) continue;
    path.assign(folder).append("/").append(e->d_name);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
    ++files;
  }
  closedir(d);
  return files;
}

// The record as the plain loop keeps it: every text its own, nodes grouped by address.
struct plain_node {
  std::string address;
  std::vector<std::string> sensors;
};
struct plain_record {
  int exp_id = 0;
  std::string name, date, time, file, arch, dir;
  std::vector<plain_node> nodes;
};

// The next token of text for one separator: separators at its start skipped, the token up
// to the next one, which is used up.
std::string_view cut(std::string_view& text, char sep) {
  size_t start = 0;
  while (start < text.size() && text[start] == sep) ++start;
  const size_t end = std::min(text.find(sep, start), text.size());
  const std::string_view token = text.substr(start, end - start);
  text.remove_prefix(std::min(end + 1, text.size()));
  return token;
}

void add_sensor(plain_record& r, std::string_view sensor, std::string_view address) {
  for (plain_node& n : r.nodes) {
    if (n.address == address) {
      if (n.sensors.size() < 8) n.sensors.emplace_back(sensor);
      return;
    }
  }
  if (r.nodes.size() < 128) r.nodes.push_back({std::string(address), {std::string(sensor)}});
}

void process_line(std::string_view line, plain_record& r) {
  const std::string_view key = cut(line, ':');
  const std::string_view raw = cut(line, '\n');
  const std::string_view value = raw.empty() ? raw : raw.substr(1);
  if (key == "date") r.date = value;
  if (key == "name") r.name = value;
  if (key == "dir") r.dir = value;
  if (key == "arch") r.arch = value;
  if (key == "time") r.time = value;
  if (key == "file") r.file = value;
  if (key == "exp_id") r.exp_id = std::atoi(std::string(value).c_str());
  if (key != "nodes" || raw.size() < 2) return;
  std::string_view rest = raw.substr(2);
  std::string_view list = cut(rest, ']');
  bool first = true;
  while (!list.empty()) {
    std::string_view element = cut(list, ',');
    if (element.empty()) continue;
    if (!first && element.front() == ' ') element.remove_prefix(1);
    first = false;
    const std::string_view sensor = cut(element, '@');
    const std::string_view address = cut(element, '@');
    if (!sensor.empty() && !address.empty()) add_sensor(r, sensor, address);
  }
}

// 1 while the start lies ahead: the date's fields into a zeroed local time, standard time.
int check_date(const plain_record& r) {
  std::tm t{};
  int year = 0, mon = 0;
  if (std::sscanf(r.date.c_str(), "%4d-%2d-%2dT%2d:%2d", &year, &mon, &t.tm_mday, &t.tm_hour,
                  &t.tm_min) >= 1) {
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
  }
  return std::mktime(&t) > std::time(nullptr) ? 1 : 0;
}

// The loop of a scan that keeps nothing: each file read into a new record, tested, released.
int64_t loop_pass(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return -1;
  std::string path;
  int64_t files = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_type != DT_REG) continue;
    path.assign(folder).append("/").append(e->d_name);
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    plain_record r;
    char line[1024];
    while (std::fgets(line, sizeof line, f) != nullptr) process_line(line, r);
    std::fclose(f);
    if (check_date(r) == 0)
      std::printf("Starting deployment of \"[%d] %s\" ...\n", r.exp_id, r.name.c_str());
    ++files;
  }
  closedir(d);
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "floor") != 0 && std::strcmp(argv[1], "loop") != 0)) {
    std::fputs("usage: zul_floor floor|loop FOLDER\n", stderr);
    return 2;
  }
  const bool floor = std::strcmp(argv[1], "floor") == 0;
  const std::string folder = argv[2];
  for (std::string line; std::getline(std::cin, line);) {
    const int64_t before = ran_ns();
    const int64_t files = floor ? floor_pass(folder) : loop_pass(folder);
    const int64_t after = ran_ns();
    std::printf("%lld %lld\n", static_cast<long long>(after - before),
                static_cast<long long>(files));
    std::fflush(stdout);
  }
  return 0;
}
