// A cancelled description file in its run's record: the version cancelled.
#include "runs/cancelled.h"

#include <fcntl.h>

#include <cstdlib>

#include "fd.h"
#include "runs/read.h"

namespace {

// Stores in a run's record which version of a description file was cancelled, and turns such
// records back into values a file can be compared with. mark_removing writes the metadata, the
// content hash and the removing mark; cancelled_versions picks the marked records of one drop
// folder and passes each to cancelled_of, and is_cancelled_version matches a file against the
// result. Records without a stored version are matched by the description text kept in the run's
// folder instead. clear_removing ends this state by dropping the mark.
uint64_t decimal(const std::string& text) {
  return std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace

uint64_t content_hash(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  // Bytes are taken as unsigned char, since a sign-extended char would change the hash of
  // non-ASCII content; the product wraps modulo 2^64.
  for (const unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string file_version_text(const struct stat& st) {
  // Seconds are widened before the multiplication: 5 s and 20 ns give 5000000020.
  const uint64_t mtime_ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                            static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
         std::to_string(st.st_size) + " " + std::to_string(mtime_ns);
}

void mark_removing(kv_fields& record, const struct stat& read, uint64_t content) {
  record.set(FILE_VERSION_FIELD, file_version_text(read));
  record.set(CONTENT_HASH_FIELD, std::to_string(content));
  // Until the entry is gone the record says it is going: a service killed before the removal,
  // or a file that cannot be removed, never deploys that version.
  record.set(REMOVING_FIELD, "1");
}

// The version and hash fields stay in the record; without removing=1, cancelled_of gives nothing
// for it.
void clear_removing(kv_fields& record) {
  record.drop(REMOVING_FIELD);
  record.drop(CANNOT_REMOVE_FIELD);
}

std::optional<cancelled_version> cancelled_of(const std::string& run, const kv_fields& record,
                                              const std::optional<std::string>& description) {
  if (record_state(record) != run_state::cancelled || record.get(REMOVING_FIELD) != "1")
    return std::nullopt;
  cancelled_version v;
  v.file = record.get("file").value_or("");
  // The name must be a plain entry of the drop folder, so a slash rules the record out.
  if (v.file.empty() || v.file.find('/') != std::string::npos) return std::nullopt;
  v.run = run;
  v.reason = record.get(CANNOT_REMOVE_FIELD).value_or("");
  v.version = record.get(FILE_VERSION_FIELD).value_or("");
  if (!v.version.empty()) {
    v.content = decimal(record.get(CONTENT_HASH_FIELD).value_or(""));
    return v;
  }
  // Written before the version was kept: the content the run kept tells it.
  if (!description) return std::nullopt;
  v.description = *description;
  return v;
}

bool is_cancelled_version(const cancelled_version& v, const struct stat& st,
                          std::string_view content) {
  if (v.version.empty()) return content == v.description;
  // Both must agree: the same bytes under a new inode or modification time count as another
  // version.
  return file_version_text(st) == v.version && content_hash(content) == v.content;
}

std::string cannot_remove_text(const cancelled_version& v) {
  return "cancelled; cannot be removed: " + (v.reason.empty() ? "not removed yet" : v.reason) +
         "; it does not deploy (run " + v.run + ")";
}

std::vector<cancelled_version> cancelled_versions(const std::string& state_dir,
                                                  const std::string& drop_dir) {
  return cancelled_versions(read_runs(state_dir), state_dir, drop_dir);
}

std::vector<cancelled_version> cancelled_versions(const run_listing& listing,
                                                  const std::string& state_dir,
                                                  const std::string& drop_dir) {
  std::vector<cancelled_version> found;
  unique_fd runs(::open((state_dir + "runs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const run_files& r : listing.runs) {
    if (r.record.get(REMOVING_FIELD) != "1" || r.record.get("drop_dir") != drop_dir) continue;
    std::optional<std::string> description;
    // Only a record without a version costs this read; if its folder cannot be opened, description
    // stays unset and cancelled_of drops the record.
    if (!r.record.get(FILE_VERSION_FIELD) && runs.valid()) {
      unique_fd dir(
          ::openat(runs.fd, r.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dir.valid()) description = read_small(dir.fd, "description");
    }
    if (std::optional<cancelled_version> v = cancelled_of(r.name, r.record, description))
      found.push_back(std::move(*v));
  }
  return found;
}
