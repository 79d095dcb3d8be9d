// The node ledger: one small file per node in the state folder's nodes/, what the service's
// real operations last told of that node, so that a failing node is named before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/batch.h"
#include "fd.h"
#include "site.h"

/// The ledger's folder below the state folder.
inline constexpr const char* LEDGER_DIR = "nodes";
/// At most this many node files; the least recently touched go first.
inline constexpr size_t LEDGER_NODES_MAX = 10000;
/// A node file is a few short lines: a larger one is not the service's.
inline constexpr size_t LEDGER_FILE_MAX = 4096;
/// The last reason, escaped, fits in this many bytes.
inline constexpr size_t LEDGER_REASON_MAX = 200;

/// Whose fault an operation's failure on a node was.
enum class node_class {
  ok,           // the last outcome was a success
  host,         // the host's own (its ssh, its key, or every node alike): never the node's
  operator_,    // needs the operator: the node's host key or its acceptance of the key
  unreachable,  // ssh did not reach it: cleared by a probe's success
  hung,         // no end within the deadline: cleared by a probe's success
  node,         // failed on the node itself: cleared only by a real operation's success
};

/// The class's word in the ledger and in zul-check: "ok", "host", "operator", "unreachable",
/// "hung", "node".
std::string_view class_word(node_class c);

/// The class a word names; ok for an unknown one.
node_class class_of_word(std::string_view word);

/// How one operation on one node ended, as the ledger learns it.
struct node_outcome {
  std::string address;   // as written in the description file
  bool success = false;  // the operation did what it was for
  node_class klass = node_class::ok;
  std::string reason;  // why it failed, as the record says it
};

/// The outcome of a command run on a node: its end, what it wrote (its last bytes, when
/// kept; else the last line its keeper told) and the deadline it ran under. success with exit
/// status 0 (or ok_status); a stop that cut it short is no outcome of the node's, and gives the
/// host's class.
node_outcome classify_outcome(const std::string& address, const command_end& end,
                              std::string_view output, int deadline, int ok_status = 0);

/// Each node's outcome from a run record's recap values ("ADDRESS<TAB>ok=N changed=N
/// unreachable=N failed=N"): unreachable above 0 is unreachable, failed above 0 failed on the
/// node, else a success; a value not in that form tells nothing.
std::vector<node_outcome> recap_outcomes(const std::vector<std::string>& recap);

/// One operation over its nodes: the same failure on every node of at least three is the
/// host's, and none of them is counted against its node.
void classify_operation(std::vector<node_outcome>& outcomes);

/// What the ledger holds of one node.
struct ledger_entry {
  std::string node;          // its node_key
  int64_t last_success = 0;  // seconds since the epoch; 0: none yet
  int64_t last_failure = 0;
  int failures = 0;  // counted failures in a row
  std::string reason;
  node_class klass = node_class::ok;
  std::string operation;  // push, rename, collect, probe, playbook
  std::string run;        // the run it was part of
  int64_t touched = 0;    // the last change
};

/// The entry's file text.
std::string ledger_text(const ledger_entry& e);

/// An entry from its file's text; false when the text is not one.
bool parse_ledger(std::string_view text, ledger_entry& e);

/// The file name of a node in nodes/: its key with '%', ':', '/' and control bytes written
/// as %XX, and a leading '.' too.
std::string ledger_name(std::string_view node_key);

/// Applies an outcome of operation (in run, at now) to the node's entry; the host's class
/// leaves it as it was. A probe's success clears only what a probe can tell (unreachable,
/// hung); any other success clears it all.
void apply_outcome(ledger_entry& e, const node_outcome& o, std::string_view operation,
                   std::string_view run, int64_t now);

/// Reads one node file below the folder open at dir_fd. Gives 0, ENOENT, EBADMSG (damaged:
/// not a regular file, not root's, too large, not in the format) or the errno.
int read_ledger_entry(int dir_fd, const std::string& name, ledger_entry& e);

/// Every entry of the ledger of the state folder at state_dir (its path), the damaged left
/// out and counted in damaged; a missing ledger holds none. Gives 0 or the errno.
int read_ledger(const std::string& state_dir, std::vector<ledger_entry>& out,
                size_t* damaged = nullptr);

/// The nodes of the ledger of the state folder at state_dir whose last operations failed, by
/// node_key. Kept from call to call: read again when its folder changed or this process wrote
/// it, looked at no more than once a second otherwise, so that a scan of many files that name
/// many nodes costs one look at the ledger, not one per node.
const std::map<std::string, ledger_entry>& failing_nodes(const std::string& state_dir);

/// The entries worst first: counted failures in a row, then the latest failure.
void sort_worst_first(std::vector<ledger_entry>& entries);

/// What a node's failures in a row say before it is used, as of now: "node 10.0.0.7 failed
/// its last 3 operations (last: push, no end after 30 s, ended, 2 h ago)"; empty for a node
/// whose last outcome was a success.
std::string ledger_warning(const ledger_entry& e, int64_t now);

/// "failed its last 3 operations (last: push, refused, 2 h ago)"; for a node that failed.
std::string ledger_failures(const ledger_entry& e, int64_t now);

/// The ledger's word on a node beside a fresh probe of it: "hung, failed its last 3
/// operations (last: ...)"; empty for a node whose last outcome was a success.
std::string ledger_word(const ledger_entry& e, int64_t now);

/// The ledger as the service keeps it: the changes of a wake, written at its end.
struct node_ledger {
  unique_fd dir;                                // nodes/, invalid until first needed
  std::map<std::string, ledger_entry> pending;  // by node_key, changed since the last write
  size_t files = 0;                             // node files, counted when the folder opened
  bool counted = false;
};

/// Notes the outcomes of one operation (classified together) in the ledger's memory, in the
/// order they came.
void note_outcomes(node_ledger& l, int state_fd, const site& where,
                   std::vector<node_outcome> outcomes, std::string_view operation,
                   std::string_view run, int64_t now);

/// Clears the node at address from the ledger, its file and what waits to be written; was
/// gets what it held. Gives 0, ENOENT when the ledger held nothing of it, or the errno.
int forget_node(node_ledger& l, int state_fd, const std::string& address, ledger_entry& was);

/// Writes each entry changed since the last call, one rename each, without fsync (the ledger
/// is advice), then takes the least recently touched files out beyond max_files.
void write_ledger(node_ledger& l, int state_fd, size_t max_files = LEDGER_NODES_MAX);
