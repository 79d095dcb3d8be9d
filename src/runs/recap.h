// A playbook's recap: each inventory node's counts from its output's last PLAY RECAP block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runs/record.h"

/// The most bytes of a playbook's output kept for its recap: from the line that begins its
/// last recap block on.
inline constexpr size_t RECAP_KEPT_MAX = size_t{64} * 1024;

/// The record's recap when the playbook's output held none of its nodes' lines (another output
/// callback, or a playbook that ended before its recap).
inline constexpr std::string_view NO_RECAP = "no recap";

/// One node's line of the recap.
struct node_recap {
  std::string host;
  int64_t ok = 0;
  int64_t changed = 0;
  int64_t unreachable = 0;
  int64_t failed = 0;
};

/// Takes one line of the playbook's standard output, as it wrote it without its line feed,
/// into kept: a line that begins a recap block starts kept again; after it, lines are added
/// while they fit RECAP_KEPT_MAX.
void keep_recap_line(std::string& kept, std::string_view line);

/// The recap block that ends text (lines ended by line feeds; after it only blank lines), its
/// colour escapes stripped: one entry per host of hosts that it names, in its order. Lines of
/// other hosts count for nothing; a block with a line not in the recap's form, that names a
/// host twice, or that more output follows, is not believed. Empty: no recap.
std::vector<node_recap> recap_of(std::string_view text, const std::vector<std::string>& hosts);

/// A node's recap as the record writes it: "ok=N changed=N unreachable=N failed=N".
std::string recap_counts(const node_recap& r);

/// The counts of a record's value written by recap_counts(); none when it is not one.
std::optional<node_recap> parse_recap_counts(std::string_view counts);

/// The record's recap from the keeper's end file, when that keeper kept one (a keeper of an
/// older version did not): "recap" fields "ADDRESS<TAB>COUNTS" for the record's nodes, or one
/// NO_RECAP.
void set_recap(kv_fields& record, const kv_fields& end);
