// zul-check --results and --extract: the tars a run's nodes sent, listed and unpacked safely.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "site.h"

/// One member of a node's tar, as its header says it.
struct tar_member {
  std::string name;
  mode_t type = 0;       // S_IFREG, S_IFDIR, S_IFLNK, S_IFCHR, ... (a hard link: its target's)
  std::string symlink;   // a symbolic link's target
  std::string hardlink;  // the member a hard link names
  int64_t size = 0;      // the size it has once unpacked (a sparse member's, whole)
};

/// Why the member may not be unpacked below its node's folder ("absolute name", "'..' in its
/// name", "symbolic link out of the folder", "device file", ...), or empty when it may. room
/// is what is left of the archive's size for the members' sizes: one that would pass it (a
/// sparse one, or a lie) is refused; an accepted member's size is taken from it.
std::string member_refusal(const tar_member& m, int64_t& room);

/// The address as one folder's name: a byte that is not a letter, a digit, '.', '_', ':' or
/// '-', and a leading '.', written as %XX; distinct addresses give distinct names.
std::string address_folder(std::string_view address);

/// zul-check --results: each node of the run that which names (as --run takes it) with the
/// members of its tar, read from their headers. Gives 0, 1 when a tar could not be read
/// whole, 2 when there is no such run.
int view_results(const site& where, const std::string& which, FILE* out, FILE* err);

/// zul-check --extract: unpacks each node's tar below dir/<address_folder()>/ as the calling
/// user, into dir missing or empty; each refused member is named on err. Gives 0, 1 when a
/// member was refused or a tar could not be read whole, 2 when nothing could be done.
int extract_results(const site& where, const std::string& which, const std::string& dir, FILE* out,
                    FILE* err);
