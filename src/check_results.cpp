// zul-check --results and --extract: the tars a run's nodes sent, listed and unpacked safely.
#include "check_results.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "check_runs.h"
#include "deploy/collect.h"
#include "fd.h"
#include "runs/read.h"
#include "text.h"
#include "verdict.h"

namespace {

struct reader_free {
  void operator()(archive* a) const { (void)archive_read_free(a); }
};
struct writer_free {
  void operator()(archive* a) const { (void)archive_write_free(a); }
};
using unique_reader = std::unique_ptr<archive, reader_free>;
using unique_writer = std::unique_ptr<archive, writer_free>;

// What libarchive checks itself before it writes anything; owners, ACLs, attributes and flags
// are never asked for, so that nothing but a plain copy of the data is made.
constexpr int EXTRACT_FLAGS = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                              ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_TIME;

// The components of a path that name something: "" and "." say nothing.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool has_dotdot(std::string_view path) {
  for (std::string_view c : components(path)) {
    if (c == "..") return true;
  }
  return false;
}

// A symbolic link stays in the folder when its target is relative and climbs, with leading
// "..", no higher than the link's own folder: every link met on the way down then stays in by
// the same rule, which a climb after going down (through such a link) could break.
bool link_stays(std::string_view name, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  const size_t parts = components(name).size();
  const size_t depth = parts > 0 ? parts - 1 : 0;
  size_t up = 0;
  bool down = false;
  for (std::string_view c : components(target)) {
    if (c != "..") {
      down = true;
    } else if (down || ++up > depth) {
      return false;
    }
  }
  return true;
}

std::string kind_refusal(const tar_member& m) {
  if (!m.hardlink.empty()) {
    const bool out =
        m.hardlink.front() == '/' || has_dotdot(m.hardlink) || components(m.hardlink).empty();
    return out ? "hard link out of the folder" : "";
  }
  switch (m.type) {
    case S_IFREG:
    case S_IFDIR:
      return "";
    case S_IFLNK:
      return link_stays(m.name, m.symlink) ? "" : "symbolic link out of the folder";
    case S_IFCHR:
    case S_IFBLK:
      return "device file";
    case S_IFIFO:
      return "FIFO";
    case S_IFSOCK:
      return "socket";
    default:
      return "neither a file, a folder nor a link";
  }
}

// --- The run and its files.

struct run_results {
  std::string run;
  std::string folder;  // the results folder, as messages name it
  std::vector<std::string> nodes;
  unique_fd dir;  // invalid when the run has no results folder
};

// Gives 0, or 2 with the reason said on err.
int find_results(const site& where, const std::string& which, run_results& r, FILE* err) {
  run_listing l = read_run(where.state_dir, which);
  const std::string error = run_lookup_error(l, which);
  if (!error.empty()) {
    put(err, "zul-check: " + error + "\n");
    return 2;
  }
  r.run = l.runs.front().name;
  r.nodes = l.runs.front().record.all("node");
  r.folder = l.folder + r.run + "/" + RESULTS_FOLDER + "/";
  r.dir = unique_fd(::open(r.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!r.dir.valid() && errno != ENOENT) {
    put(err, "zul-check: Error while opening the folder " + shown(r.folder) + ": " +
                 std::strerror(errno) + "\n");
    return 2;
  }
  return 0;
}

// The node's tar, a regular file, with its size; invalid when there is none.
unique_fd open_tar(const run_results& r, size_t place, int64_t& size) {
  if (!r.dir.valid()) return unique_fd();
  unique_fd fd(::openat(r.dir.fd, results_file(place).c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return unique_fd();
  size = st.st_size;
  return fd;
}

// A reader of tar alone, no filter: nothing else is what a node sends.
unique_reader tar_reader(int fd) {
  unique_reader a(archive_read_new());
  if (a && (archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
            archive_read_open_fd(a.get(), fd, 65536) != ARCHIVE_OK)) {
    a.reset();
  }
  return a;
}

std::string archive_error(archive* a) {
  const char* said = a ? archive_error_string(a) : nullptr;
  return said ? terminal_safe(said) : "cannot be read";
}

tar_member member_of(archive_entry* e) {
  tar_member m;
  if (const char* p = archive_entry_pathname(e)) m.name = p;
  m.type = archive_entry_filetype(e);
  if (const char* s = archive_entry_symlink(e)) m.symlink = s;
  if (const char* h = archive_entry_hardlink(e)) m.hardlink = h;
  m.size = archive_entry_size_is_set(e) ? std::max<int64_t>(archive_entry_size(e), 0) : 0;
  return m;
}

std::string node_line(const std::string& address, const std::string& rest) {
  return "node " + shown(address) + ": " + rest + "\n";
}

std::string member_line(archive_entry* e, const tar_member& m) {
  std::string mode = archive_entry_strmode(e);
  while (!mode.empty() && mode.back() == ' ') mode.pop_back();
  std::string line = "  " + mode + "  " + std::to_string(m.size) + "  " + terminal_safe(m.name);
  if (!m.hardlink.empty()) line += " link to " + terminal_safe(m.hardlink);
  if (m.type == S_IFLNK && m.hardlink.empty()) line += " -> " + terminal_safe(m.symlink);
  if (archive_entry_sparse_count(e) > 0) line += "  (sparse)";
  return line + "\n";
}

// The node's members, one line each after its own; false when the tar is not read whole.
bool list_tar(const std::string& address, size_t place, int fd, int64_t size, FILE* out,
              FILE* err) {
  unique_reader a = tar_reader(fd);
  std::string lines;
  int members = 0;
  int r = a ? ARCHIVE_OK : ARCHIVE_FATAL;
  archive_entry* e = nullptr;
  while (a && ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || r == ARCHIVE_WARN)) {
    lines += member_line(e, member_of(e));
    ++members;
  }
  put(out, node_line(address, results_file(place) + ", " + counted(size, "byte") + ", " +
                                  counted(members, "member")) +
               lines);
  if (r == ARCHIVE_EOF) return true;
  put(err, "zul-check: " + shown(address) + ": " + results_file(place) + ": " +
               archive_error(a.get()) + "\n");
  return false;
}

// --- Unpacking one node's tar into the current folder.

struct unpacked {
  int members = 0;
  int refused = 0;
  bool whole = true;  // the tar was read to its end
};

void say_refused(const std::string& address, const tar_member& m, const std::string& why,
                 FILE* err) {
  put(err, "zul-check: " + shown(address) + ": " + quoted(m.name) + ": refused: " + why + "\n");
}

// The member's data, block by block (a sparse one's holes stay holes); false when the archive
// could not be read on.
bool copy_data(archive* from, archive* to, bool& written) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int r;
  while ((r = archive_read_data_block(from, &block, &size, &offset)) == ARCHIVE_OK) {
    if (written && archive_write_data_block(to, block, size, offset) < ARCHIVE_OK) written = false;
  }
  return r == ARCHIVE_EOF;
}

void unpack_member(archive* a, archive* w, archive_entry* e, const tar_member& m,
                   const std::string& address, unpacked& u, FILE* err) {
  // Set-user-ID, set-group-ID and sticky bits never come along.
  archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
  const int r = archive_write_header(w, e);
  if (r < ARCHIVE_WARN) {
    say_refused(address, m, archive_error(w), err);
    ++u.refused;
    if (r == ARCHIVE_FATAL) u.whole = false;
    return;
  }
  bool written = true;
  if (!copy_data(a, w, written)) {
    put(err,
        "zul-check: " + shown(address) + ": " + quoted(m.name) + ": " + archive_error(a) + "\n");
    u.whole = false;
  }
  if (archive_write_finish_entry(w) < ARCHIVE_WARN || !written) {
    say_refused(address, m, "cannot be written: " + archive_error(w), err);
    ++u.refused;
    return;
  }
  ++u.members;
}

unpacked unpack_tar(int fd, int64_t size, const std::string& address, FILE* err) {
  unpacked u;
  unique_reader a = tar_reader(fd);
  unique_writer w(archive_write_disk_new());
  if (!a || !w || archive_write_disk_set_options(w.get(), EXTRACT_FLAGS) != ARCHIVE_OK) {
    put(err, "zul-check: " + shown(address) + ": " + archive_error(a.get()) + "\n");
    u.whole = false;
    return u;
  }
  int64_t room = size;
  archive_entry* e = nullptr;
  int r;
  while (u.whole && (r = archive_read_next_header(a.get(), &e)) != ARCHIVE_EOF) {
    if (r < ARCHIVE_WARN) {
      put(err, "zul-check: " + shown(address) + ": " + archive_error(a.get()) + "\n");
      u.whole = false;
      break;
    }
    const tar_member m = member_of(e);
    // The node's folder itself is there already, made by us.
    if (components(m.name).empty() && m.type == S_IFDIR && m.hardlink.empty()) continue;
    const std::string why = member_refusal(m, room);
    if (!why.empty()) {
      say_refused(address, m, why, err);
      ++u.refused;
      continue;
    }
    unpack_member(a.get(), w.get(), e, m, address, u, err);
  }
  // Folders get their own modes only now, so that a read-only one could be filled.
  if (archive_write_close(w.get()) < ARCHIVE_WARN) {
    put(err, "zul-check: " + shown(address) + ": " + archive_error(w.get()) + "\n");
    u.whole = false;
  }
  return u;
}

// The folder to unpack into, made when missing; one that holds anything is refused.
unique_fd target_folder(const std::string& dir, FILE* err) {
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    put(err,
        "zul-check: cannot make the folder " + shown(dir) + ": " + std::strerror(errno) + "\n");
    return unique_fd();
  }
  unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    put(err,
        "zul-check: cannot open the folder " + shown(dir) + ": " + std::strerror(errno) + "\n");
    return fd;
  }
  if (!names_in(fd.fd).empty()) {
    put(err, "zul-check: " + shown(dir) + " is not empty: --extract unpacks into a new folder\n");
    return unique_fd();
  }
  return fd;
}

// Gives the node's folder below target, made new, or invalid with the reason said.
unique_fd node_folder(int target, const std::string& dir, const std::string& address, FILE* err) {
  const std::string name = address_folder(address);
  if (::mkdirat(target, name.c_str(), 0777) != 0) {
    put(err, "zul-check: " + shown(address) + ": cannot make " + shown(dir + "/" + name) + ": " +
                 std::strerror(errno) + "\n");
    return unique_fd();
  }
  return unique_fd(::openat(target, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// One node: its tar unpacked in its folder, what came said; false when anything failed.
bool extract_node(const run_results& r, size_t place, int target, int home, const std::string& dir,
                  FILE* out, FILE* err) {
  const std::string& address = r.nodes[place];
  int64_t size = 0;
  unique_fd tar = open_tar(r, place, size);
  if (!tar.valid()) {
    put(out, node_line(address, "no tar"));
    return true;
  }
  unique_fd folder = node_folder(target, dir, address, err);
  if (!folder.valid()) return false;
  // libarchive unpacks below the current folder: its checks of links start there.
  if (fchdir(folder.fd) != 0) {
    put(err, "zul-check: " + shown(address) + ": cannot enter its folder: " + std::strerror(errno) +
                 "\n");
    return false;
  }
  const unpacked u = unpack_tar(tar.fd, size, address, err);
  const bool back = fchdir(home) == 0;
  put(out,
      node_line(address, counted(u.members, "member") + " into " +
                             shown(dir + "/" + address_folder(address) + "/") +
                             (u.refused > 0 ? ", " + std::to_string(u.refused) + " refused" : "")));
  return back && u.whole && u.refused == 0;
}

}  // namespace

std::string member_refusal(const tar_member& m, int64_t& room) {
  if (m.name.empty()) return "no name";
  if (m.name.front() == '/') return "absolute name";
  if (has_dotdot(m.name)) return "'..' in its name";
  if (components(m.name).empty()) return "names the node's folder itself";
  if (std::string why = kind_refusal(m); !why.empty()) return why;
  if (m.size > room) return "would grow past the archive's size";
  room -= m.size;
  return "";
}

std::string address_folder(std::string_view address) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string name;
  for (size_t i = 0; i < address.size(); ++i) {
    const auto c = static_cast<unsigned char>(address[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == ':' || c == '-' || (c == '.' && i > 0);
    if (plain) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += hex[c >> 4];
      name += hex[c & 15];
    }
  }
  return name.empty() ? "%" : name;
}

int view_results(const site& where, const std::string& which, FILE* out, FILE* err) {
  run_results r;
  if (int status = find_results(where, which, r, err)) return status;
  put(out, "run " + r.run + "\n");
  bool whole = true;
  for (size_t place = 0; place < r.nodes.size(); ++place) {
    int64_t size = 0;
    unique_fd tar = open_tar(r, place, size);
    if (!tar.valid()) {
      put(out, node_line(r.nodes[place], "no tar"));
      continue;
    }
    whole = list_tar(r.nodes[place], place, tar.fd, size, out, err) && whole;
  }
  std::fflush(out);
  return static_cast<int>(whole ? check_status::clean : check_status::noticed);
}

int extract_results(const site& where, const std::string& which, const std::string& dir, FILE* out,
                    FILE* err) {
  run_results r;
  if (int status = find_results(where, which, r, err)) return status;
  unique_fd home(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!home.valid()) {
    put(err,
        std::string("zul-check: cannot open the current folder: ") + std::strerror(errno) + "\n");
    return static_cast<int>(check_status::unreadable);
  }
  unique_fd target = target_folder(dir, err);
  if (!target.valid()) return static_cast<int>(check_status::unreadable);
  put(out, "run " + r.run + "\n");
  bool clean = true;
  for (size_t place = 0; place < r.nodes.size(); ++place)
    clean = extract_node(r, place, target.fd, home.fd, dir, out, err) && clean;
  std::fflush(out);
  return static_cast<int>(clean ? check_status::clean : check_status::noticed);
}
