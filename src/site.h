// The testbed's site constants, and the value that hands them to code touching paths, accounts and
// programs.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* DROP_DIR = "./toflash/";
inline constexpr int POLL_INTERVAL = 10;  // seconds, counted from the end of a scan
inline constexpr const char* FILES_ROOT = "/home/medrult/zul/files/";
inline constexpr const char* OPERATOR_USER = "medrult";
inline constexpr const char* NODE_USER = "pi";
inline constexpr const char* BUILD_IMAGE = "arm_compiler";
inline constexpr const char* PLAYBOOK = "/etc/ansible/roles/test.yml";
/// Run, when it exists, after a cancelled experiment's playbook has ended, as the launch runs.
inline constexpr const char* PLAYBOOK_STOP = "/etc/ansible/roles/stop.yml";
inline constexpr const char* INVENTORY_DIR = "/etc/ansible/";
/// Root-only: the single-instance lock files (the unit's RuntimeDirectory).
inline constexpr const char* LOCK_DIR = "/run/zul/";
/// What the service keeps: its lock, the runs and their records (the unit's StateDirectory).
inline constexpr const char* STATE_DIR = "/var/lib/zul/";

/// Ended runs are kept this many days after their end, and at most this many runs in all (the
/// oldest ended go first); a run not yet ended always stays.
inline constexpr int RUNS_KEPT_DAYS = 90;
inline constexpr int RUNS_KEPT = 10000;
/// Seconds between two passes that remove them, the first at the start.
inline constexpr int RUNS_PRUNED_EVERY = 86400;

/// A file modified less than this many seconds before a scan may still be being written.
inline constexpr int SETTLE_SECONDS = 2;

/// A launch whose inventory could not be written is tried again after this many seconds, the
/// pause doubling at each failure up to the longest.
inline constexpr int LAUNCH_RETRY_FIRST = 10;
inline constexpr int LAUNCH_RETRY_LONGEST = 600;

/// A node whose last this many operations failed (counted: not the host's, not one for the
/// operator), the last within NODE_QUARANTINE_DAYS, is left out at a start.
inline constexpr int NODE_QUARANTINE = 3;
inline constexpr int NODE_QUARANTINE_DAYS = 7;

/// At most this many pushes run at a time, those of every experiment due at once together.
/// One running push holds 2 of the service's descriptors (the keeper's pidfd and channel) and
/// 3 processes (keeper, runuser, ssh): at 64, 128 descriptors and about 200 processes.
inline constexpr int PUSH_PARALLEL = 64;
/// A cancel renames the nodes' folders aside this many at a time, each bounded as a push is.
inline constexpr int CANCEL_PARALLEL = 16;
/// At most this many firmware builds run at a time, never two of one experiment folder.
inline constexpr int BUILD_PARALLEL = 2;
/// A build still running this many seconds after its start is ended by its keeper (SIGTERM,
/// then SIGKILL after PUSH_KILL_GRACE).
inline constexpr int BUILD_DEADLINE = 3600;
/// A push still running this many seconds after its start is ended.
inline constexpr int PUSH_DEADLINE = 30;
/// Seconds between the SIGTERM and the SIGKILL that end a push at its deadline.
inline constexpr int PUSH_KILL_GRACE = 5;
/// A playbook still running this many seconds past its experiment's duration is ended, by its
/// keeper, with SIGTERM to all it started and SIGKILL this many seconds later.
inline constexpr int RUN_GRACE = 600;
inline constexpr int PLAYBOOK_KILL_GRACE = 30;
/// Seconds between the SIGTERM and the SIGKILL to what a command leaves behind once its main
/// process has ended by itself (a daemon a playbook started).
inline constexpr int LEFTOVER_KILL_GRACE = 5;
/// Seconds a command's keeper waits after SIGKILL for what is left to end (a process stuck in
/// the kernel never does) before it gives up on it and ends itself.
inline constexpr int KEEPER_KILL_WAIT = 5;

/// What each node leaves under exp_<id>/results/ is brought back: this many seconds after a
/// playbook's end the experiment is taken as over on its nodes; at most this many nodes at a
/// time, of the push slots; a node's transfer ended this many seconds after its start; at most
/// this many bytes from one node (cut there) and from one run.
inline constexpr int COLLECT_AFTER = 60;
inline constexpr int COLLECT_PARALLEL = 16;
inline constexpr int COLLECT_DEADLINE = 300;
inline constexpr int64_t COLLECT_NODE_MAX = int64_t{256} << 20;
inline constexpr int64_t COLLECT_RUN_MAX = int64_t{4} << 30;

/// Seconds a waiting experiment's nodes stay held after its duration: the playbook's own
/// start and end take a while, and the next experiment should find them done.
inline constexpr int NODE_GUARD = 120;

/// The schedulers' group: it reads the runs' output tails (root:zul, 0640).
inline constexpr const char* SCHEDULER_GROUP = "zul";

/// Where the service works. A default-constructed site holds the built-in values; only
/// tests build other ones, pointing at temporary folders.
struct site {
  std::string drop_dir = DROP_DIR;
  std::string files_root = FILES_ROOT;
  std::string operator_user = OPERATOR_USER;
  std::string node_user = NODE_USER;
  std::string build_image = BUILD_IMAGE;
  std::string playbook = PLAYBOOK;
  std::string playbook_stop = PLAYBOOK_STOP;
  std::string inventory_dir = INVENTORY_DIR;
  std::string lock_dir = LOCK_DIR;
  std::string state_dir = STATE_DIR;
  std::string scheduler_group = SCHEDULER_GROUP;
  int node_quarantine = NODE_QUARANTINE;
  int push_parallel = PUSH_PARALLEL;
  int cancel_parallel = CANCEL_PARALLEL;
  int build_parallel = BUILD_PARALLEL;
  int build_deadline = BUILD_DEADLINE;            // seconds
  int push_deadline = PUSH_DEADLINE;              // seconds
  int push_kill_grace = PUSH_KILL_GRACE;          // seconds
  int run_grace = RUN_GRACE;                      // seconds
  int playbook_kill_grace = PLAYBOOK_KILL_GRACE;  // seconds
  int leftover_kill_grace = LEFTOVER_KILL_GRACE;  // seconds
  int poll_interval = POLL_INTERVAL;              // seconds: the longest sleep between two scans
  int runs_kept_days = RUNS_KEPT_DAYS;
  int runs_kept = RUNS_KEPT;
  int runs_pruned_every = RUNS_PRUNED_EVERY;  // seconds
  int node_guard = NODE_GUARD;                // seconds
  int collect_after = COLLECT_AFTER;          // seconds
  int collect_parallel = COLLECT_PARALLEL;
  int collect_deadline = COLLECT_DEADLINE;      // seconds
  int64_t collect_node_max = COLLECT_NODE_MAX;  // bytes
  int64_t collect_run_max = COLLECT_RUN_MAX;    // bytes
  // Tests and benchmarks only: milliseconds added to every reading of the real-time clock,
  // a file whose change stands for a setting of the clock (it holds seconds added on top),
  // and the plain loop instead of the wake-ups, a scan every poll_interval.
  int64_t clock_offset_ms = 0;
  std::string clock_step_file;
  bool wakeups = true;
};
