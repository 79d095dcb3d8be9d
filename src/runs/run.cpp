// One deployment attempt as it is recorded.
#include "runs/run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "exp/reader.h"
#include "runs/identity.h"
#include "text.h"

// A run keeps its description whole, and reads it back.
static_assert(MAX_DESCRIPTION_SIZE <= RUN_FILE_MAX);

namespace {

// Claims a name by creating it: mkdirat fails with EEXIST on a taken one, so two runs never share
// a folder. For a second run of experiment 7 in the same second, the base ending in "-exp_7" is
// taken and "-exp_7-2" is tried next.
int make_run_folder(const state_folder& st, int64_t at, int32_t exp_id, std::string& name) {
  const std::string base = run_folder_name(at, exp_id);
  for (int n = 1; n < 1000; ++n) {
    name = n == 1 ? base : base + "-" + std::to_string(n);
    if (mkdirat(st.runs.fd, name.c_str(), 0755) == 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

}  // namespace

std::string run_folder_name(int64_t at, int32_t exp_id) {
  return utc_stamp(static_cast<time_t>(at)) + "-exp_" + std::to_string(exp_id);
}

unique_fd open_run(const state_folder& st, const std::string& name) {
  if (!st.runs.valid() || name.empty()) return {};
  return unique_fd(
      ::openat(st.runs.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

run_hold hold_run(const state_folder& st, const kept_run& r) {
  run_hold h;
  unique_fd dir = open_run(st, r.name);
  if (!dir.valid()) return h;
  unique_fd lock(::openat(dir.fd, "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // LOCK_NB makes a lock held elsewhere fail at once instead of stalling the caller; both
  // descriptors then close on return and h stays invalid.
  if (!lock.valid() || flock(lock.fd, LOCK_EX | LOCK_NB) != 0) return h;
  h.dir = std::move(dir);
  h.lock = std::move(lock);
  return h;
}

void begin_run(state_folder& st, const site& where, kept_run& r, int64_t at, int32_t exp_id,
               std::string_view description, run_state state) {
  r.name.clear();
  if (!st.runs.valid()) {
    tell_not_recorded(where, st);
    return;
  }
  std::string name;
  int err = make_run_folder(st, at, exp_id, name);
  unique_fd dir;
  if (err == 0) {
    dir = open_run(st, name);
    if (!dir.valid()) err = errno;
  }
  // What ran is no more readable than the spool it came from.
  if (err == 0) err = write_whole(dir.fd, "description", description, 0600);
  // An invalid dir means the folder was not made or not opened. A failed description write leaves
  // dir valid and goes on below.
  if (err != 0 && !dir.valid()) {
    if (!name.empty()) (void)unlinkat(st.runs.fd, name.c_str(), AT_REMOVEDIR);
    note_state_error(where, st, err);
    return;
  }
  // A full folder: the run is kept, its description written with its record once there is room.
  if (err != 0) st.unsaved[name].description = std::string(description);
  // Set before save_run(), which writes nothing for a run without a name.
  r.name = name;
  r.record.set("run", name);
  save_run(st, where, r, state);
}

void save_run(state_folder& st, const site& where, kept_run& r, run_state state) {
  set_record_state(r.record, state);
  // A run not launched yet may be launched later: it frees its nodes at its last final state.
  if (!final_state(state)) {
    r.record.drop(FREE_FIELD);
  } else if (!r.record.get(FREE_FIELD)) {
    // Set only when absent, so saving a final state again keeps the first time.
    r.record.set(FREE_FIELD, rfc3339_utc(std::time(nullptr)));
  }
  if (r.name.empty()) return;
  std::string text = record_text(r.record);
  // write_run_files() also writes a description still waiting in st.unsaved, before the record. On
  // failure only the record text is replaced there, so that description is kept.
  const int err = write_run_files(st, r.name, text);
  if (err != 0) {
    // Kept to be written again at the next wakes (a full folder fills during a launch).
    st.unsaved[r.name].record = std::move(text);
    note_state_error(where, st, err);
    return;
  }
  note_state_ok(where, st);
}

void record_launch(state_folder& st, const site& where, kept_run& r, pid_t keeper) {
  if (keeper <= 0) return save_run(st, where, r, run_state::launch_failed);
  r.record.set("launched", rfc3339_utc(std::time(nullptr)));
  r.record.set("keeper_pid", std::to_string(keeper));
  const std::optional<process_identity> id = identity_of(keeper);
  // A pid can be reused, so the start time and boot id are kept beside it; the start is empty when
  // the identity could not be read.
  r.record.set("keeper_start", id ? std::to_string(id->start_time) : "");
  r.record.set("boot_id", boot_id());
  save_run(st, where, r, run_state::launched);
}

// Both fields are dropped first, so a record never holds an exit status and a signal together.
// Status 9 gives signal 9; status 256 gives exit_status 1.
void set_status(kv_fields& f, int status) {
  f.drop("exit_status");
  f.drop("signal");
  if (WIFSIGNALED(status)) {
    f.set("signal", std::to_string(WTERMSIG(status)));
  } else {
    f.set("exit_status", std::to_string(WEXITSTATUS(status)));
  }
}

// Reverses set_status(): a signal number is itself the wait status of a killed process, while exit
// code 3 becomes 768. The core dump flag is not restored.
std::optional<int> end_status(const kv_fields& end) {
  const auto number = [](const std::string& text) {
    return static_cast<int>(std::strtoull(text.c_str(), nullptr, 10));
  };
  if (const auto sig = end.get("signal")) return number(*sig);
  if (const auto code = end.get("exit_status")) return W_EXITCODE(number(*code), 0);
  return std::nullopt;
}

void set_playbook_end(kv_fields& f, const playbook_end& e) {
  f.set("ended", e.ended);
  // With no known status, status fields already in f stay as they are.
  if (e.status) set_status(f, *e.status);
  f.set("duration_s", e.duration_s);
}

std::string duration_text(int64_t ms) {
  if (ms < 0) ms = 0;
  std::string frac = std::to_string(ms % 1000);
  // Pads the remainder to three digits: 61005 ms leaves "5", which becomes "005" and gives
  // "61.005".
  frac.insert(0, 3 - frac.size(), '0');
  return std::to_string(ms / 1000) + "." + frac;
}
