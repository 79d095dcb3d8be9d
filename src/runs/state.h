// The state folder: one service per folder (its lock), the service file that names it, and
// whether runs can be recorded at all.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fd.h"
#include "runs/ledger.h"
#include "site.h"

/// What of a run could not be written yet.
struct unsaved_run {
  std::optional<std::string> description;  // its description, when not written yet
  std::string record;                      // the record's last text
};

/// The state folder as the service holds it.
struct state_folder {
  unique_fd dir;          // the folder; invalid when runs are not recorded
  unique_fd runs;         // its runs/ folder
  unique_fd lock;         // held while the service runs
  int error = 0;          // why runs are not recorded, 0 while they are
  bool told = false;      // the error was reported (once, until recording works again)
  bool unlocked = false;  // the folder opened, but its lock could not be had
  time_t started = 0;     // when this service first opened it: its start, as the service file says
  // Records that could not be written, by run: the run in memory is the truth, and its last
  // text is written again at every wake until it is.
  std::map<std::string, unsaved_run> unsaved;
  node_ledger ledger;  // what the operations told of each node, written at each wake's end
};

/// Opens the state folder (made 0755 when missing), takes its lock and writes the service
/// file for the drop folder open at drop_fd. Gives EWOULDBLOCK when another instance holds
/// the lock, which ends the service; any other failure is kept in st.error, and the service
/// deploys without records.
int open_state(const site& where, int drop_fd, state_folder& st);

/// Opens the state folder once more while runs are not recorded for want of it (missing or
/// not writable at the start), as open_state does; nothing when it is open. Gives true when
/// runs are recorded again from now on.
bool reopen_state(const site& where, int drop_fd, state_folder& st);

/// The message for another instance holding the state folder.
std::string state_lock_failure(const site& where);

/// Reports once, at priority err, that runs are not recorded while st.error holds.
void tell_not_recorded(const site& where, state_folder& st);

/// Notes a failure to write a run's files: runs are not recorded until one write works again.
void note_state_error(const site& where, state_folder& st, int err);

/// Notes a write that worked: once no record waits to be written again, a failure that was
/// reported is said to be over, and a later one is reported again.
void note_state_ok(const site& where, state_folder& st);

/// Writes the run's description (when still to be written), then its record's text, into its
/// folder; a run written whole leaves the list of unsaved ones. Gives 0 or the errno.
int write_run_files(state_folder& st, const std::string& name, std::string_view record);

/// Writes again the records that could not be written; each one written leaves the list.
void save_unsaved(const site& where, state_folder& st);

/// Moves the entry name of the folder open at from_fd to aside/ below the state folder open at
/// state_fd, as "aside/" + prefix + name + ".SECONDS": what is found corrupt or foreign there is
/// kept for a look, never trusted again. Gives its name below the state folder, or an empty
/// text (errno set) when it could not be moved.
std::string move_aside(int state_fd, int from_fd, const std::string& name,
                       const std::string& prefix = "");

/// An entry of the state folder open at dir_fd that is not a regular file (a folder, a link, a
/// FIFO put there) goes to aside/, said once, so that the service can make it anew. Gives 0
/// (nothing there, a regular file, or moved) or the errno.
int clear_state_entry(const site& where, int dir_fd, const char* name);
