// The stop of a launched run that a cancel asked for, moved on at each wake of the service.
#include "cancel/stop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/poll.h>  // not <poll.h>: src/poll.h is on the include path
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "cancel/request.h"
#include "deploy/commands.h"
#include "deploy/plan.h"
#include "deploy/runner.h"
#include "exp/description_file.h"
#include "exp/reader.h"
#include "report.h"
#include "runs/identity.h"
#include "runs/ledger.h"
#include "runs/recap.h"
#include "runs/tails.h"
#include "service.h"
#include "text.h"

namespace {

// A keeper asked to end takes its grace and its wait after SIGKILL; past that and this much
// more it is killed itself, and this long after that no longer waited for.
constexpr int64_t KEEPER_SLACK_MS = 2000;
constexpr int64_t KILLED_KEEPER_MS = 1000;
// What a rename's output keeps: enough for ssh's last lines.
constexpr size_t RENAME_OUTPUT = 4096;

// Widening to 64 bits happens before the multiplication, so a large number of seconds cannot
// overflow int; 90 gives 90000.
int64_t ms(int seconds) {
  return int64_t{seconds} * 1000;
}

// The longest a playbook's keeper waits from SIGTERM to SIGKILL: the grace of a playbook
// ended, or of what is left of one that had ended by itself.
int playbook_grace(const site& where) {
  return std::max(where.playbook_kill_grace, where.leftover_kill_grace);
}

// A record without exp_id gives 0 here rather than an error.
int32_t exp_id_of(const kv_fields& record) {
  return static_cast<int32_t>(std::strtol(record.get("exp_id").value_or("0").c_str(), nullptr, 10));
}

// Gives nothing both when the run's folder cannot be opened and when the file in it cannot be
// read; record_playbook_end then leaves the status unknown.
std::optional<kv_fields> run_file(const run_stop& st, const service& s, const char* name) {
  unique_fd dir = open_run(s.state, st.attempt.name);
  return dir.valid() ? read_fields(dir.fd, name) : std::nullopt;
}

// The keeper the record names is the process the pid holds now. An adopted keeper is
// signalled only then, and through its pidfd.
bool still_the_keeper(const run_stop& st) {
  const kv_fields& r = st.attempt.record;
  return std::to_string(st.key) == r.get("keeper_pid") &&
         is_keeper(st.key, r.get("keeper_start"), r.get("boot_id"));
}

int signal_playbook_keeper(const run_stop& st, int sig) {
  if (st.adopted && !still_the_keeper(st)) return ESRCH;
  if (st.pidfd.valid()) return signal_pidfd(st.pidfd.fd, sig);
  // Our own child, not yet collected: its pid is still its own.
  if (!st.adopted) return kill(st.key, sig) == 0 ? 0 : errno;
  return ESRCH;
}

// A pidfd turns readable when its process ends. The zero timeout keeps the service from blocking
// here, and a missing descriptor (negative) counts as not ended, which leaves the stop to its
// timer.
bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return fd >= 0 && ::poll(&p, 1, 0) == 1;
}

// A signal that failed while the keeper still runs reached no process of the run: its
// playbook may run on.
bool signal_missed(const run_stop& st, int err) {
  return err != 0 && !readable_now(st.pidfd.fd);
}

// What a cancel says, answers and records when the playbook's keeper cannot be signalled as
// the keeper its record names: the nodes are left alone, since the experiment may still run.
std::string unidentified_text(const kv_fields& record) {
  return "cannot cancel exp " + record.get("exp_id").value_or("?") +
         ": its keeper could not be identified; the playbook may still run; nothing was done on "
         "the nodes";
}

// The stop given up before the stop playbook and the renames: the run is launched still,
// watched as before.
void give_back(service& s, run_stop& st) {
  st.step = stop_step::done;
  st.said = true;
  st.unsaved = false;  // its record goes back with it, saved here
  const std::string line = unidentified_text(st.attempt.record);
  st.attempt.record.set("cancel_playbook", line);
  save_run(s.state, s.where, st.attempt, run_state::launched);
  report(priority::warning, st.label + ": " + line);
  running_playbook& p = s.playbooks[st.key];
  p.label = st.label;
  p.name = st.name;
  p.started = st.started;
  p.pidfd = std::move(st.pidfd);
  p.seconds = st.seconds;
  p.attempt = std::move(st.attempt);
  p.adopted = st.adopted;
  request_part_done(s, st.request, {line}, false);
}

// The playbook keeper's end, once it has ended: its wait status when known.
bool playbook_gone(run_stop& st, std::optional<int>& status) {
  // A status handed in by take_child_end comes first: that child is already collected, so waitpid
  // could no longer give its status. The entry is erased so that it is used once.
  if (const auto it = st.reaped.find(st.key); it != st.reaped.end()) {
    status = it->second;
    st.reaped.erase(it);
    return true;
  }
  // An adopted keeper is not this process's child, so waitpid cannot ask for it; its status stays
  // empty and record_playbook_end reads it from the run's files.
  if (st.adopted) return readable_now(st.pidfd.fd);
  int got_status = 0;
  pid_t got;
  while ((got = waitpid(st.key, &got_status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == st.key) status = got_status;
  // ECHILD means the child was collected elsewhere: it counts as gone, with its status left
  // unknown. A result of 0 means it is still running.
  return got == st.key || (got < 0 && errno == ECHILD);
}

// As in playbook_gone, a status already parked in reaped has to be used before asking the kernel,
// which no longer knows the child.
bool keeper_ended(run_stop& st, keeper& k, kept_end& end) {
  if (const auto it = st.reaped.find(k.pid); it != st.reaped.end()) {
    const int status = it->second;
    st.reaped.erase(it);
    take_collected_keeper(k, status, end);
    return true;
  }
  return collect_keeper(k, false, end);
}

void save(service& s, run_stop& st, run_state state) {
  save_run(s.state, s.where, st.attempt, state);
}

// What a step learnt goes into the record at the end of the wake: once per run, however many
// nodes it heard of.
void changed(run_stop& st) {
  st.unsaved = true;
}

// --- The playbook's end.

void record_playbook_end(service& s, run_stop& st, std::optional<int> status, int64_t now) {
  kv_fields& f = st.attempt.record;
  // Its keeper wrote how it ended, and how long its main process ran.
  const std::optional<kv_fields> end = run_file(st, s, "end");
  if (st.adopted && end) {
    if (const std::optional<int> told = end_status(*end)) status = told;
  }
  const std::optional<std::string> ran = end ? end->get("duration_s") : std::nullopt;
  set_playbook_end(f, {.status = status,
                       .ended = rfc3339_utc(std::time(nullptr)),
                       .duration_s = ran ? *ran : duration_text(now - st.started)});
  if (end) set_recap(f, *end);
  st.playbook_ok = true;
  // How long it ran, its keeper's count where there is one, and what of that its end took.
  const int64_t ran_ms =
      ran ? std::llround(std::strtod(ran->c_str(), nullptr) * 1000) : now - st.started;
  st.playbook_end =
      "playbook ran " + measured_span(ran_ms) + ", its end took " + measured_span(now - st.began);
  f.set("cancel_playbook", st.playbook_end);
  // A restart then knows the playbook is over.
  changed(st);
}

void begin_stop_playbook(service& s, run_stop& st, int64_t now);

void move_on_from_ending(service& s, run_stop& st, int64_t now) {
  std::optional<int> status;
  if (playbook_gone(st, status)) {
    record_playbook_end(s, st, status, now);
    return begin_stop_playbook(s, st, now);
  }
  if (now < st.timer) return;
  if (st.step == stop_step::ending) {
    if (signal_missed(st, signal_playbook_keeper(st, SIGKILL))) return give_back(s, st);
    st.step = stop_step::killing;
    st.timer = now + KILLED_KEEPER_MS;
    return;
  }
  // A keeper stuck in the kernel: the rest goes on without its end.
  st.playbook_end = "playbook ran " + measured_span(now - st.started) + " and did not end within " +
                    measured_span(now - st.began) + "; its keeper was sent SIGKILL";
  st.attempt.record.set("cancel_playbook", st.playbook_end);
  changed(st);
  begin_stop_playbook(s, st, now);
}

// --- The stop playbook.

// The nodes a running run of the same exp_id also uses, with that run's name.
std::map<std::string, std::string> shared_nodes(const service& s, const run_stop& st) {
  // The run being stopped cannot find itself here: begin_stop took it out of s.playbooks before
  // any step ran. Runs that are being stopped themselves do not count as users of a node either.
  // If several runs use a node, emplace keeps the first one's name.
  std::map<std::string, std::string> shared;
  const std::string id = st.attempt.record.get("exp_id").value_or("");
  for (const auto& [pid, p] : s.playbooks) {
    if (p.attempt.record.get("exp_id") != id) continue;
    // A run without a folder name is told by its label.
    const std::string other = p.attempt.name.empty() ? p.label : p.attempt.name;
    for (const std::string& node : p.attempt.record.all("node"))
      shared.emplace(node_key(node), other);
  }
  return shared;
}

// The description the run deployed, for the variables the launch gave; none when it is not
// kept (runs were not recorded): the stop playbook is not given variables other than the
// launch's.
std::optional<exp_record> deployed_record(const service& s, const run_stop& st) {
  unique_fd dir = open_run(s.state, st.attempt.name);
  const std::optional<std::string> text =
      dir.valid() ? read_small(dir.fd, "description") : std::nullopt;
  if (!text) return std::nullopt;
  exp_record record = parse_description(*text);
  // The id is taken from the run's record, not from the description's text.
  record.exp_id = exp_id_of(st.attempt.record);
  return record;
}

// The stop playbook runs on the run's nodes but those another run of the exp_id still uses:
// an inventory of its own beside the launch's, which a later launch may have rewritten.
int write_stop_inventory(const service& s, run_stop& st, const std::vector<std::string>& nodes) {
  const int32_t id = exp_id_of(st.attempt.record);
  std::string text = "[" + group_name(id) + "]\n";
  for (const std::string& node : nodes) text += node + " ansible_user=" + s.where.node_user + "\n";
  // The stamp sets this name apart from the launch's inventory, so writing and later removing it
  // leaves that one alone.
  const std::string name = group_name(id) + ".stop-" + st.stamp + ".hosts";
  unique_fd dir(::open(s.where.inventory_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno;
  if (int err = write_whole(dir.fd, name, text, 0644)) return err;
  // Set only once the file is written: an empty path tells move_on_from_stop_playbook that there
  // is nothing to remove.
  st.stop_inventory = join_path(s.where.inventory_dir, name);
  return 0;
}

void begin_renames(service& s, run_stop& st, int64_t now);

void set_stop_outcome(run_stop& st, std::string outcome, bool ok) {
  st.stop_outcome = std::move(outcome);
  st.stop_ok = ok;
  st.attempt.record.set("stop_playbook", st.stop_outcome);
  changed(st);
}

void begin_stop_playbook(service& s, run_stop& st, int64_t now) {
  st.step = stop_step::stop_playbook;
  st.step_since = now;
  struct stat info {};
  if (stat(s.where.playbook_stop.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    set_stop_outcome(st, "no stop playbook", true);
    return begin_renames(s, st, now);
  }
  const std::map<std::string, std::string> shared = shared_nodes(s, st);
  std::vector<std::string> nodes;
  for (const std::string& node : st.attempt.record.all("node")) {
    if (!shared.count(node_key(node))) nodes.push_back(node);
  }
  if (nodes.empty()) {
    set_stop_outcome(st, "stop playbook not run: no node of its own", true);
    return begin_renames(s, st, now);
  }
  const std::optional<exp_record> deployed = deployed_record(s, st);
  if (!deployed) {
    set_stop_outcome(st, "stop playbook not run: the run's description is not kept", false);
    return begin_renames(s, st, now);
  }
  if (int err = write_stop_inventory(s, st, nodes)) {
    set_stop_outcome(
        st, "stop playbook not run: cannot write its inventory: " + std::string(std::strerror(err)),
        false);
    return begin_renames(s, st, now);
  }
  command cmd = playbook_command(s.where.playbook_stop, st.stop_inventory, *deployed,
                                 static_cast<int32_t>(st.seconds), s.where);
  // Its keeper has a copy of the run's folder, for the output's tail.
  const unique_fd run_dir = open_run(s.state, st.attempt.name);
  cmd.tail_dir = run_dir.fd;
  cmd.tail_name = STOP_PLAYBOOK_TAIL;
  cmd.tail_max = TAIL_MAX;
  const keeper_setup setup{.kill_grace = s.where.playbook_kill_grace,
                           .leftover_grace = s.where.leftover_kill_grace,
                           .discard_output = child_output_discarded(),
                           .time_limit_ms = ms(s.where.run_grace)};
  if (int err = start_keeper(cmd, setup, st.stop_keeper)) {
    set_stop_outcome(st, "stop playbook not started: " + cannot_run_text(cmd, err), false);
    return begin_renames(s, st, now);
  }
  // Its keeper ends it at its limit; this timer ends the keeper should that fail.
  st.timer =
      now + ms(s.where.run_grace + playbook_grace(s.where) + KEEPER_KILL_WAIT) + KEEPER_SLACK_MS;
}

std::string stop_outcome_of(const kept_end& end, int64_t ran_ms) {
  if (end.start_error != 0)
    return "stop playbook not started: " + std::string(std::strerror(end.start_error));
  if (end.at_limit) return "stop playbook ended at its limit after " + span_text(ran_ms / 1000);
  if (!end.told) return "stop playbook's keeper " + wait_status_text(end.status);
  if (WIFEXITED(end.status))
    return "stop playbook status " + std::to_string(WEXITSTATUS(end.status));
  return "stop playbook " + wait_status_text(end.status);
}

void move_on_from_stop_playbook(service& s, run_stop& st, int64_t now) {
  kept_end end;
  if (keeper_ended(st, st.stop_keeper, end)) {
    set_stop_outcome(st, stop_outcome_of(end, now - st.step_since),
                     end.told && end.start_error == 0 && !end.at_limit && WIFEXITED(end.status) &&
                         WEXITSTATUS(end.status) == 0);
  } else if (now < st.timer) {
    return;
  } else if (st.step == stop_step::stop_playbook) {
    (void)signal_keeper(st.stop_keeper, SIGKILL);
    st.step = stop_step::stop_killing;
    st.timer = now + KILLED_KEEPER_MS;
    return;
  } else {
    set_stop_outcome(st, "stop playbook did not end; its keeper was sent SIGKILL", false);
  }
  if (!st.stop_inventory.empty()) (void)unlink(st.stop_inventory.c_str());
  begin_renames(s, st, now);
}

// --- The renames.

std::string last_line(std::string_view output) {
  // Trailing line ends go first, or the last line would come out empty: "a\nb\r\n" gives "b". At
  // most 200 bytes of that line are kept.
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
    output.remove_suffix(1);
  const size_t nl = output.rfind('\n');
  if (nl != std::string_view::npos) output.remove_prefix(nl + 1);
  return line_safe(output.substr(0, 200));
}

// The prefix of the result is what finish and node_list sort nodes by later, so each outcome must
// begin with one of the shared constants.
std::string rename_result(const command_end& end, std::string_view output, int32_t exp_id,
                          const site& where) {
  if (end.kind == end_kind::exited && end.value == 0) return FREED_RESULT;
  // This status comes from the script of rename_remote when the folder is not there; the node then
  // counts as free.
  if (end.kind == end_kind::exited && end.value == RENAME_NOTHING_THERE)
    return ALREADY_FREE_PREFIX + group_name(exp_id) + " folder";
  std::string why = command_end_text(end, where.push_deadline);
  // ssh itself exits with 255 when the connection fails, so its output is searched for a reason.
  // The answer "failed" says nothing more, and the general text is kept. For other exit statuses
  // the last line of output, such as an error from mv, is added.
  if (end.kind == end_kind::exited && end.value == 255) {
    const std::string reason = ssh_failure_reason(output);
    if (reason != "failed") why = reason;
  } else if (end.kind == end_kind::exited && !output.empty()) {
    why += ": " + last_line(output);
  }
  return FAILED_PREFIX + why;
}

void finish(run_stop& st);

// The renames' outcomes for the node ledger, as one operation: a folder already gone is one.
void note_renames(service& s, const run_stop& st, const batch_result& r) {
  std::vector<node_outcome> outcomes;
  for (size_t k = 0; k < st.renaming.size(); ++k) {
    command_end end = r.ends[k];
    if (end.kind == end_kind::exited && end.value == RENAME_NOTHING_THERE) end.value = 0;
    outcomes.push_back(
        classify_outcome(st.nodes[st.renaming[k]].first, end, r.outputs[k], s.where.push_deadline));
  }
  note_outcomes(s.state.ledger, s.state.dir.fd, s.where, std::move(outcomes), "rename",
                st.attempt.name, std::time(nullptr));
}

// The record's freed lines: one per node whose result is known, in the inventory's order.
void record_results(run_stop& st) {
  kv_fields& f = st.attempt.record;
  f.drop("freed");
  for (const auto& [address, result] : st.nodes) {
    if (!result.empty()) f.add("freed", address_pair(address, result));
  }
  changed(st);
}

void begin_renames(service& s, run_stop& st, int64_t now) {
  st.step = stop_step::renames;
  st.step_since = now;
  st.timer = 0;
  const std::map<std::string, std::string> shared = shared_nodes(s, st);
  const int32_t id = exp_id_of(st.attempt.record);
  const std::string remote = rename_remote(id, st.stamp);
  std::vector<command> cmds;
  std::vector<std::string> keys;
  for (const std::string& node : st.attempt.record.all("node")) {
    const auto other = shared.find(node_key(node));
    if (other != shared.end()) {
      st.nodes.emplace_back(node,
                            SKIPPED_PREFIX + std::string("also used by run ") + other->second);
      continue;
    }
    st.renaming.push_back(st.nodes.size());
    st.nodes.emplace_back(node, "");
    cmds.push_back(node_command(node, remote, s.where));
    keys.push_back(node_key(node));
  }
  record_results(st);
  if (cmds.empty()) return finish(st);
  st.renames = begin_batch(std::move(cmds), std::move(keys),
                           {.parallel = s.where.cancel_parallel,
                            .deadline = s.where.push_deadline,
                            .kill_grace = s.where.push_kill_grace,
                            .keep_output = RENAME_OUTPUT});
}

// Each rename's result as soon as it has ended, so that a cancel cut short keeps what it did.
void move_on_from_renames(service& s, run_stop& st) {
  const bool over = step_batch(*st.renames);
  const batch_result& r = batch_outcome(*st.renames);
  const int32_t id = exp_id_of(st.attempt.record);
  bool heard = false;
  for (size_t k = 0; k < st.renaming.size(); ++k) {
    std::string& result = st.nodes[st.renaming[k]].second;
    if (!result.empty() || !batch_ended(*st.renames, k)) continue;
    result = rename_result(r.ends[k], r.outputs[k], id, s.where);
    heard = true;
  }
  if (heard) record_results(st);
  if (!over) return;
  note_renames(s, st, r);
  st.renames.reset();
  finish(st);
}

// --- The end: one report, the record, the request's answer.

std::string node_list(const std::vector<std::pair<std::string, std::string>>& nodes,
                      std::string_view prefix) {
  // Lists just the nodes whose result starts with the prefix, and cuts the prefix off: n1 with
  // FAILED_PREFIX followed by "timeout" is listed as "n1 (timeout)".
  std::string list;
  for (const auto& [address, result] : nodes) {
    if (!result.starts_with(prefix)) continue;
    list += (list.empty() ? "" : ", ") + shown(address) + " (" + result.substr(prefix.size()) + ")";
  }
  return list;
}

std::string stop_report(const run_stop& st, size_t free, size_t failed, size_t skipped) {
  // For exp 7 with three nodes, two of them freed, this reads "cancelled exp 7: playbook ended
  // after 5 s, stop playbook status 0, 2 of 3 nodes set free", followed by the failed and skipped
  // nodes if there are some.
  std::string line = "cancelled exp " + st.attempt.record.get("exp_id").value_or("?") + ": " +
                     st.playbook_end + ", " + st.stop_outcome + ", " + std::to_string(free) +
                     " of " + std::to_string(st.nodes.size()) + " nodes set free";
  if (failed > 0)
    line += "; " + std::to_string(failed) + " failed: " + node_list(st.nodes, FAILED_PREFIX);
  if (skipped > 0)
    line += "; " + std::to_string(skipped) + " skipped: " + node_list(st.nodes, SKIPPED_PREFIX);
  return line;
}

// Over: recorded at the end of this wake, then said and answered.
void finish(run_stop& st) {
  st.step = stop_step::done;
  st.attempt.record.set("cancelled", rfc3339_utc(std::time(nullptr)));
  changed(st);
}

void report_stop(service& s, run_stop& st) {
  st.said = true;
  size_t free = 0, failed = 0, skipped = 0;
  for (const auto& [address, result] : st.nodes) {
    if (result == FREED_RESULT || result.starts_with(ALREADY_FREE_PREFIX)) ++free;
    if (result.starts_with(FAILED_PREFIX)) ++failed;
    if (result.starts_with(SKIPPED_PREFIX)) ++skipped;
  }
  const std::string line = stop_report(st, free, failed, skipped);
  const bool ok = st.playbook_ok && st.stop_ok && failed == 0;
  report(ok ? priority::notice : priority::warning, st.label + ": " + line);
  request_part_done(s, st.request, {line}, ok);
}

// One call can pass through several steps: a playbook seen to have ended, with no stop playbook
// and no node to rename, goes from ending to done at once.
void advance(service& s, run_stop& st, int64_t now) {
  switch (st.step) {
    case stop_step::ending:
    case stop_step::killing:
      return move_on_from_ending(s, st, now);
    case stop_step::stop_playbook:
    case stop_step::stop_killing:
      return move_on_from_stop_playbook(s, st, now);
    case stop_step::renames:
      return move_on_from_renames(s, st);
    case stop_step::done:
      return;
  }
}

}  // namespace

// The -h test is needed beside -e, which follows links and is false for a dangling one. The target
// must not exist, because mv would put the folder inside an existing directory instead of renaming
// it. The names stand unquoted in the script, so the stamp must hold nothing the shell treats
// specially.
std::string rename_remote(int32_t exp_id, const std::string& stamp) {
  const std::string from = group_name(exp_id);
  const std::string to = from + ".cancelled-" + stamp;
  return "if [ ! -e " + from + " ] && [ ! -h " + from + " ]; then exit " +
         std::to_string(RENAME_NOTHING_THERE) + "; fi; [ ! -e " + to + " ] && mv " + from + " " +
         to;
}

bool begin_stop(service& s, pid_t key, const std::string& request) {
  const auto it = s.playbooks.find(key);
  if (it == s.playbooks.end()) return false;
  running_playbook& p = it->second;
  run_stop st;
  st.key = key;
  st.request = request;
  st.label = p.label;
  st.name = p.name;
  st.attempt = std::move(p.attempt);
  st.pidfd = std::move(p.pidfd);
  st.adopted = p.adopted;
  st.started = p.started;
  st.seconds = p.seconds;
  st.began = monotonic_ms();
  st.stamp = utc_stamp(std::time(nullptr));
  s.playbooks.erase(it);
  st.attempt.record.set("cancel_requested", rfc3339_utc(std::time(nullptr)));
  st.attempt.record.set("cancel_request", request);
  // The wake's one save of it; the next wakes move it on, the first at once should the
  // keeper have ended already. Saved before the signal: a kill between the two leaves a cancel
  // that a restart says was cut short.
  save(s, st, run_state::cancelling);
  // The keeper ends the playbook's tree: SIGTERM, then SIGKILL after its grace.
  if (signal_missed(st, signal_playbook_keeper(st, SIGTERM))) {
    give_back(s, st);
    return true;
  }
  st.timer = st.began + ms(playbook_grace(s.where) + KEEPER_KILL_WAIT) + KEEPER_SLACK_MS;
  s.stops.push_back(std::move(st));
  return true;
}

void advance_stops(service& s, int64_t now_ms) {
  for (run_stop& st : s.stops) {
    advance(s, st, now_ms);
    const bool over = st.step == stop_step::done;
    if (st.unsaved) save(s, st, over ? run_state::cancelled : run_state::cancelling);
    st.unsaved = false;
    // The record before the line: a kill between the two loses the line, never repeats it.
    if (over && !st.said) report_stop(s, st);
  }
  std::erase_if(s.stops, [](const run_stop& st) { return st.step == stop_step::done; });
}

// Listens only for what the current step waits on. Descriptors that do not exist are made up for
// by the times next_stop_at gives.
void listen_stops(const service& s, wait_list& list) {
  for (const run_stop& st : s.stops) {
    switch (st.step) {
      case stop_step::ending:
      case stop_step::killing:
        listen(list, st.pidfd.fd, wake_source::child_end);
        break;
      case stop_step::stop_playbook:
      case stop_step::stop_killing:
        listen(list, st.stop_keeper.pidfd.fd, wake_source::child_end);
        break;
      case stop_step::renames: {
        std::vector<int> fds;
        if (st.renames) batch_descriptors(*st.renames, fds);
        for (int fd : fds) listen(list, fd, wake_source::child_end);
        break;
      }
      case stop_step::done:
        break;
    }
  }
}

int64_t next_stop_at(const service& s) {
  // Stays at INT64_MAX when no stop needs a wake by time; a timer of 0 means none is set.
  int64_t at = INT64_MAX;
  for (const run_stop& st : s.stops) {
    if (st.timer > 0) at = std::min(at, st.timer);
    if (st.step == stop_step::renames && st.renames) at = std::min(at, batch_next_at(*st.renames));
    // Without a pidfd (an old kernel) an end is only seen by looking again.
    const bool blind =
        ((st.step == stop_step::ending || st.step == stop_step::killing) && !st.pidfd.valid()) ||
        (st.step == stop_step::stop_playbook && !st.stop_keeper.pidfd.valid());
    if (blind) at = std::min(at, monotonic_ms() + 100);
  }
  return at;
}

// For children collected outside this code, whose status would otherwise be lost to the stop
// waiting for them. It is parked in reaped until playbook_gone or keeper_ended picks it up at the
// next advance; a rename's end goes straight to its batch. A pid that no stop knows is ignored.
void take_child_end(service& s, pid_t pid, int status) {
  for (run_stop& st : s.stops) {
    // The playbook's pid only while its end is awaited: a later process may get it again.
    const bool ending = st.step == stop_step::ending || st.step == stop_step::killing;
    if ((ending && pid == st.key) || pid == st.stop_keeper.pid) {
      st.reaped[pid] = status;
      return;
    }
    if (st.renames && batch_child_ended(*st.renames, pid, status)) return;
  }
}
