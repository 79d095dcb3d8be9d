// Carries a deployment's plan out: build, pushes side by side, inventory, background launch.
#include "deploy/execute.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>

#include "clock.h"
#include "deploy/batch.h"
#include "deploy/build.h"
#include "deploy/commands.h"
#include "deploy/facts.h"
#include "deploy/runner.h"
#include "deploy/schedule.h"
#include "fd.h"
#include "notify.h"
#include "runs/tails.h"
#include "text.h"

namespace {

// The inventory is whole or not there: written aside, flushed, then renamed into place; a
// rewritten one keeps the mode and owner that the operator may have given it. Gives 0 or the
// errno of the failing step.
int write_inventory(const std::string& path, const std::string& content) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno;
  return write_whole_kept(dir.fd, path.substr(slash + 1), content, 0666);
}

std::string push_failure(const std::string& address, const command_end& end, const site& where) {
  std::string what =
      "push to " + shown(address) + ": " + command_end_text(end, where.push_deadline);
  if (end.kind == end_kind::ended)
    what += "; its sensors.txt may be missing or incomplete, and a redeploy will not repair it";
  return what + "; the node stays in the inventory";
}

bool push_failed(const command_end& end) {
  return !(end.kind == end_kind::exited && end.value == 0);
}

}  // namespace

push_batch push_commands(const deployment_plan& plan, const exp_record& record, const site& where) {
  push_batch pushes;
  // Pushes to one host run one after the other, or their mkdir would race; so do those of
  // two experiments with one exp_id, whose folders on the node are one.
  const std::string group = "\n" + std::to_string(record.exp_id);
  for (int i : plan.pushes) {
    const node_entry& node = record.nodes[static_cast<size_t>(i)];
    pushes.cmds.push_back(push_command(record, node, where));
    pushes.cmds.back().tail_name = push_tail_name(static_cast<int>(pushes.cmds.size()) - 1);
    pushes.keys.push_back(node_key(node.address) + group);
  }
  return pushes;
}

batch_limits push_limits(const site& where) {
  return {.parallel = where.push_parallel,
          .deadline = where.push_deadline,
          .kill_grace = where.push_kill_grace};
}

void end_pushes(const deployment_plan& plan, const exp_record& record,
                std::span<const command_end> ends, int stop_signal, const site& where,
                deployment& d) {
  for (size_t k = 0; k < ends.size(); ++k) {
    const std::string& address = record.nodes[static_cast<size_t>(plan.pushes[k])].address;
    d.outcomes.push_back(classify_outcome(address, ends[k], "", where.push_deadline));
    if (!push_failed(ends[k])) continue;
    ++d.failed_pushes;
    d.events.push_back({.level = priority::warning, .text = push_failure(address, ends[k], where)});
    d.failed.emplace_back(address, command_reason(ends[k], where.push_deadline));
  }
  if (stop_signal == 0) return;
  d.events.push_back({.level = priority::notice,
                      .text = signal_name(stop_signal) +
                              " during the pushes; not launched, and the file "
                              "stays for the next start"});
  d.result = outcome::stopped;
  d.stop_signal = stop_signal;
}

namespace {

// A start message this late (ms) says why, when the caller knows.
constexpr int64_t LATE_NAMED_MS = 1000;

// What a start cost: how long after its start time the message came and the launch was
// made, the build's and the pushes' shares, and why it came late when the caller knows.
std::string lateness_text(const exp_record& record, const deployment& d, int64_t launched_ms) {
  std::string text;
  bool late = false;
  if (date_gives_day(record)) {
    const int64_t start_ms = int64_t{start_time(record)} * 1000;
    late = d.message_ms - start_ms >= LATE_NAMED_MS;
    text = "; start message " + measured_span(d.message_ms - start_ms) + " and launch " +
           measured_span(launched_ms - start_ms) + " after its start time (";
  } else {
    text = "; no start time; launch " + measured_span(launched_ms - d.message_ms) +
           " after the start message (";
  }
  if (d.build_ms >= 0) text += measured_span(d.build_ms) + " of build, ";
  text += measured_span(d.pushes_ms) + " of pushes";
  // Why, only for a start message that came late enough to ask.
  if (late && !d.late_cause.empty()) text += "; late: " + d.late_cause;
  return text + ")";
}

std::string launch_report(const exp_record& record, const deployment_plan& plan,
                          const deployment& d, int64_t launched_ms) {
  std::string line = "launched " + quoted(text_or_empty(record.name)) + " with " +
                     counted(static_cast<int64_t>(plan.pushes.size()), "node") +
                     " in the inventory, " + std::to_string(plan.left_out) + " left out, " +
                     std::to_string(d.failed_pushes) + " failed their push";
  // A launch tried again after a failed inventory has no start message of its own.
  if (d.message_ms != 0) line += lateness_text(record, d, launched_ms);
  if (d.build != "none") line += "; build: " + d.build;
  return line;
}

// A reader that went away must not end the deployment, nor every playbook after it.
void note_broken_output(int err, deployment& d) {
  if (err != EPIPE || child_output_discarded()) return;
  discard_child_output();
  d.events.push_back(
      {.level = priority::warning,
       .text = "standard output is a broken pipe: start messages are lost, and the "
               "programs started from now on write to /dev/null; the deployment goes on"});
}

void step(launch_step s) {
  if (launch_step_hook) launch_step_hook(s);
}

// The file goes before the spawn: a stop can then cost a launch, never add one.
int remove_launched(const launched_file& file) {
  if (file.dir_fd < 0) return 0;
  if (unlinkat(file.dir_fd, file.name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  return errno;
}

// The build's outcome as the record and the launch line say it; a failed build is said once,
// as a warning: the playbook then starts without a fresh out.bin.
void build(const exp_record& record, const site& where, int run_dir, deployment& d) {
  const build_job job = run_build(record, where, run_dir);
  d.build = job.outcome;
  if (std::string warning = build_warning(job); !warning.empty())
    d.events.push_back({.level = priority::warning, .text = std::move(warning)});
}

void begin_recorded(const deployment_plan& plan, const exp_record& record, const site& where,
                    const run_at& at, int64_t message_ms) {
  kv_fields& f = at.r->record;
  f = kv_fields{};
  f.add("exp_id", std::to_string(record.exp_id));
  f.add("name", text_or_empty(record.name));
  f.add("file", at.file);
  f.add("drop_dir", absolute_folder(where.drop_dir));
  if (date_gives_day(record)) {
    const int64_t start = start_time(record);
    f.add("start", rfc3339_utc(start));
    f.add("lateness_s", duration_text(message_ms - start * 1000));
  }
  f.add("announced", rfc3339_utc(std::time(nullptr)));
  f.add("seconds", std::to_string(plan.seconds));
  f.add("build", plan.build ? "" : "none");
  for (int i : plan.pushes) f.add("node", record.nodes[static_cast<size_t>(i)].address);
  for (const std::string& why : plan.left_out_why) f.add("left_out", why);
  begin_run(*at.state, where, *at.r, std::time(nullptr), record.exp_id, at.description,
            plan.build ? run_state::building : run_state::pushing);
}

}  // namespace

deployment announce_experiment(const deployment_plan& plan, const exp_record& record,
                               const site& where, const run_at* at) {
  deployment d;
  int print_error = 0;
  // The start message; the due test in it gives what the plan was decided on.
  if (check_date(record, plan.now, &print_error) == 1) return d;
  d.message_ms = schedule_ms(where);
  if (at) begin_recorded(plan, record, where, *at, d.message_ms);
  d.result = outcome::pushed;
  note_broken_output(print_error, d);
  return d;
}

void build_experiment(const deployment_plan& plan, const exp_record& record, const site& where,
                      const run_at* at, deployment& d) {
  if (!plan.build) return;
  notify_status(status_label(record) + ": building");
  const int64_t build_start = monotonic_ms();
  // Its keeper writes the build's output tail in the run's folder.
  const unique_fd run_dir = at ? open_run(*at->state, at->r->name) : unique_fd{};
  build(record, where, run_dir.fd, d);
  d.build_ms = monotonic_ms() - build_start;
  if (at) {
    at->r->record.set("build", d.build);
    save_run(*at->state, where, *at->r, run_state::pushing);
  }
}

deployment begin_experiment(const deployment_plan& plan, const exp_record& record,
                            const site& where, const run_at* at) {
  deployment d = announce_experiment(plan, record, where, at);
  if (d.result == outcome::pushed) build_experiment(plan, record, where, at, d);
  return d;
}

std::string status_label(const exp_record& record) {
  return "exp " + std::to_string(record.exp_id) + " " +
         quoted(text_or_empty(record.name).substr(0, STATUS_NAME_BYTES));
}

void notify_pushes(const std::string& what, size_t pushes, const site& where) {
  const size_t running = std::min(pushes, static_cast<size_t>(std::max(1, where.push_parallel)));
  notify_status(what + ": " + counted(static_cast<int64_t>(pushes), "push", "pushes") + ", " +
                std::to_string(running) + " running");
}

deployment push_experiment(const deployment_plan& plan, const exp_record& record,
                           const site& where) {
  deployment d = begin_experiment(plan, record, where);
  if (d.result != outcome::pushed) return d;
  notify_pushes(status_label(record), plan.pushes.size(), where);
  const int64_t pushes_start = monotonic_ms();
  const push_batch pushes = push_commands(plan, record, where);
  const batch_result pushed = run_batch(pushes.cmds, pushes.keys, push_limits(where));
  d.pushes_ms = monotonic_ms() - pushes_start;
  end_pushes(plan, record, pushed.ends, pushed.stop_signal, where, d);
  return d;
}

held_stops::held_stops() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&set, sig);
  blocked = sigprocmask(SIG_BLOCK, &set, &old) == 0;
}

held_stops::~held_stops() {
  give_back();
}

void held_stops::give_back() {
  if (blocked) (void)sigprocmask(SIG_SETMASK, &old, nullptr);
  blocked = false;
}

int write_launch_inventory(const deployment_plan& plan) {
  step(launch_step::inventory);
  return write_inventory(plan.inventory_path, plan.inventory);
}

time_limit playbook_limit(int64_t seconds, const site& where) {
  return {.after_ms = (std::max<int64_t>(seconds, 0) + where.run_grace) * 1000,
          .kill_grace = where.playbook_kill_grace,
          .leftover_grace = where.leftover_kill_grace};
}

void start_launch(const deployment_plan& plan, const exp_record& record, const site& where,
                  const launched_file& file, held_stops& held, deployment& d) {
  const command launch = launch_command(record, plan.seconds, where);
  std::string failure;
  step(launch_step::removal);
  d.remove_error = remove_launched(file);
  step(launch_step::spawn);
  exec_prog_background(launch, &d.launched, &failure, playbook_limit(plan.seconds, where),
                       &d.keeper_channel, file.run_dir, file.run_lock);
  const int64_t launched_ms = schedule_ms(where);
  step(launch_step::spawned);
  // The launch line's write can block (a stalled reader): a stop must not wait behind it.
  held.give_back();
  if (d.launched < 0) d.events.push_back({.level = priority::warning, .text = failure});
  if (d.launched > 0) {
    d.events.push_back(
        {.level = priority::notice, .text = launch_report(record, plan, d, launched_ms)});
  }
  d.result = outcome::launched;
}

deployment carry_out(const deployment_plan& plan, const exp_record& record, const site& where) {
  deployment d = push_experiment(plan, record, where);
  if (d.result != outcome::pushed) return d;
  held_stops held;
  d.inventory_error = write_launch_inventory(plan);
  if (d.inventory_error == 0) start_launch(plan, record, where, {}, held, d);
  return d;
}

deployment process_exp(const deployment_plan& plan, const exp_record& record, const site& where) {
  if (plan_runs(plan)) return carry_out(plan, record, where);
  deployment d;
  if (plan.due) d.result = outcome::held;
  return d;
}

std::string inventory_retry_text(const std::string& path, int err, int pause) {
  return "cannot write the inventory " + path + ": " + std::strerror(err) +
         "; the playbook is not launched, and it is tried again in " + span_text(pause) +
         ", without the pushes";
}
