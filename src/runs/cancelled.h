// A cancelled description file in its run's record: the version cancelled, so that it never
// deploys while its file stays, and the service and zul-check know it again.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runs/read.h"
#include "runs/record.h"

/// The record's "DEV INO SIZE MTIME_NS" of the version cancelled.
inline constexpr const char* FILE_VERSION_FIELD = "file_version";

/// The record's hash of that version's content (content_hash(), decimal).
inline constexpr const char* CONTENT_HASH_FIELD = "content_hash";

/// Why the file could not be removed, while removing=1 stays.
inline constexpr const char* CANNOT_REMOVE_FIELD = "cannot_remove";

/// A hash of a file's content (FNV-1a): with its metadata, it makes a version.
uint64_t content_hash(std::string_view text);

/// "DEV INO SIZE MTIME_NS" of a file's metadata, decimal.
std::string file_version_text(const struct stat& st);

/// The record says that the version read (its metadata and its content's hash) is going.
void mark_removing(kv_fields& record, const struct stat& read, uint64_t content);

/// The record says that its file is gone, or holds another version now.
void clear_removing(kv_fields& record);

/// A cancelled version whose file may still be in the drop folder.
struct cancelled_version {
  std::string file;         // its name in the drop folder
  std::string version;      // file_version; empty in a record written before it was kept
  uint64_t content = 0;     // with version
  std::string description;  // without version: the content the run kept
  std::string run;
  std::string reason;  // why it could not be removed; empty when not tried yet
};

/// The cancelled version of a record that still says removing=1; description is the run's
/// kept content, which only a record without file_version needs.
std::optional<cancelled_version> cancelled_of(const std::string& run, const kv_fields& record,
                                              const std::optional<std::string>& description);

/// True when the file read (its metadata, its content) is that version.
bool is_cancelled_version(const cancelled_version& v, const struct stat& st,
                          std::string_view content);

/// What the service and zul-check say of such a file while it stays.
std::string cannot_remove_text(const cancelled_version& v);

/// The cancelled versions that the state folder's records keep from deploying for the drop
/// folder drop_dir (absolute, as the records write it), read as the view reads: no lock, no
/// write.
std::vector<cancelled_version> cancelled_versions(const std::string& state_dir,
                                                  const std::string& drop_dir);

/// The same from a listing of the state folder's runs already read.
std::vector<cancelled_version> cancelled_versions(const run_listing& listing,
                                                  const std::string& state_dir,
                                                  const std::string& drop_dir);
