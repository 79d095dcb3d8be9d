// A node's results brought back: the files they go into below a run's folder, a node's
// transfer into one, and what came of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "deploy/keeper.h"
#include "fd.h"
#include "site.h"

/// The folder below a run's folder that holds what its nodes sent.
inline constexpr const char* RESULTS_FOLDER = "results";

/// "NNN.tar" and the like: the node's place in the run's node list, from 000, then suffix.
std::string results_file(size_t place, std::string_view suffix = ".tar");

/// The free space a collection leaves in the state folder's file system.
inline constexpr int64_t COLLECT_FREE_KEPT = int64_t{1} << 30;

/// The cap of a node's transfer, or why it is not made.
struct node_cap {
  int64_t bytes = 0;    // > 0: what the node may send
  std::string skipped;  // else "skipped: the run's 4 GiB are reached", ...
};

/// The next node's cap: where.collect_node_max, lowered to what the run may still take
/// (where.collect_run_max less run_bytes, what its nodes sent) and to the free space above
/// COLLECT_FREE_KEPT; none when either is spent.
node_cap next_node_cap(int64_t run_bytes, int64_t free_bytes, const site& where);

/// The bytes an unprivileged writer may still put on the file system of the folder open at
/// fd, or -1 with errno set.
int64_t free_bytes(int fd);

/// The outcome of a node whose transfer could not start: "skipped: cannot write (REASON)" for
/// its file's errno.
std::string cannot_write(int err);

/// A node's transfer under way: the collect command's keeper, writing into the node's
/// NNN.tar.partial, which file holds too.
struct node_transfer {
  size_t place = 0;
  keeper k;
  unique_fd file;
  int64_t cap = 0;     // bytes: the command can write no more
  int deadline_s = 0;  // its keeper ends it then
};

/// Starts a node's transfer: makes NNN.tar.partial in the results folder (O_CREAT | O_EXCL |
/// O_NOFOLLOW, 0640: nothing already there is ever written through) and hands it to the
/// keeper of the collect command as its standard output, its errors relayed to the
/// experiment's journal stream; the command may write cap bytes (cap > 0) and is ended after
/// where.collect_deadline. Gives 0 or the errno (EEXIST: the file is there), nothing left.
int start_transfer(int results_dir, size_t place, int32_t exp_id, const std::string& address,
                   int64_t cap, const site& where, node_transfer& t);

/// What came of a node's transfer.
enum class collected {
  fetched,     // a whole tar stream
  changed,     // the same, tar having said some files changed while read
  no_folder,   // the node has no results folder: nothing to fetch, not a failure
  no_tar,      // the node has no tar
  cut,         // the stream reached the cap
  not_tar,     // it ended without tar's end-of-archive blocks
  ssh_failed,  // ssh's own exit status, 255
  no_end,      // ended at its deadline
  failed,      // anything else: another status, a signal, no start
  skipped,     // not tried: no room for it, or its file could not be made
};

/// A node's outcome as the record and the views say it.
struct transfer_outcome {
  collected kind = collected::failed;
  std::string text;   // "fetched 1.2 MiB in 0.8 s", "no results folder", "cut at 256 MiB", ...
  int64_t bytes = 0;  // what the node's file held
  int64_t ms = 0;     // how long the command ran, as its keeper told it
};

/// What a transfer's end says, for transfer_outcome_of().
struct transfer_end {
  kept_end end;          // as the keeper told it (its last_line: ssh's last word)
  int64_t bytes = 0;     // in the file
  bool tar_end = false;  // the file ends with tar's end-of-archive blocks
  int64_t cap = 0;
  int deadline_s = 0;
  int tries = 1;  // the first try, or the second
};

/// The outcome of a transfer: cut once the file holds cap bytes, whatever the status; no end
/// when its keeper ended it; else from the exit status: 0 or 1 (files changed while read) with
/// a whole tar stream fetched, without one not a tar stream, the collect command's own
/// statuses, ssh's 255 with its last word ("ssh exit status 255 (Connection timed out)", and
/// ", twice" on the second try); another status or a signal failed.
transfer_outcome transfer_outcome_of(const transfer_end& e);

/// True when the outcome takes one more try: ssh's own failure, on the first.
bool try_again(const transfer_outcome& o, int tries);

/// Ends a transfer whose keeper was collected with end: NNN.tar.partial is renamed NNN.tar
/// when fetched (never over one already there), NNN.tar.cut when cut, and removed otherwise;
/// of the file only its size and last blocks are read. Gives the outcome.
transfer_outcome finish_transfer(int results_dir, node_transfer& t, const kept_end& end, int tries);

/// Bytes as the outcomes say them: "512 B", "1.2 MiB", "256 MiB".
std::string bytes_text(int64_t bytes);
