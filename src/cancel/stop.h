// The stop of a launched run that a cancel asked for: its playbook ended through its keeper,
// the site's stop playbook under a keeper of its own, then every node's exp_<id> folder
// renamed aside; all of it beside the service's loop, moved on at each wake.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "deploy/batch.h"
#include "deploy/keeper.h"
#include "fd.h"
#include "runs/run.h"

struct service;
struct wait_list;

/// Exit status of a rename's remote command when the node holds no exp_<id> folder.
inline constexpr int RENAME_NOTHING_THERE = 3;

/// Where a stop stands: one state for all its steps.
enum class stop_step : uint8_t {
  ending,         // its keeper was asked to end the playbook (SIGTERM to its tree)
  killing,        // the keeper outlived its grace and was sent SIGKILL
  stop_playbook,  // the site's stop playbook runs
  stop_killing,   // its keeper outlived its limit and was sent SIGKILL
  renames,        // the nodes' folders are being renamed aside
  done,
};

/// One launched run being stopped.
struct run_stop {
  pid_t key = -1;        // the playbook's keeper, as the service knew it
  std::string request;   // the request whose part this is
  std::string label;     // "<path> (exp N)"
  std::string name;      // the experiment's name, quoted
  kept_run attempt;      // its record
  unique_fd pidfd;       // the playbook keeper's
  bool adopted = false;  // its keeper is not our child: its end file tells
  int64_t started = 0;   // monotonic ms of the playbook's launch (or adoption)
  int64_t seconds = 0;   // the experiment's duration, for the stop playbook's variables
  std::string stamp;     // UTC time of the request, 20270115T080000Z: the folders' new suffix
  stop_step step = stop_step::ending;
  int64_t began = 0;  // monotonic ms of the request
  int64_t timer = 0;  // monotonic ms of the step's next timer
  int64_t step_since = 0;
  std::map<pid_t, int> reaped;  // our keepers that the service's reap collected, with status
  std::string playbook_end;     // "playbook ran 17.80 s, its end took 2.01 s"
  bool playbook_ok = false;
  keeper stop_keeper;        // the stop playbook's
  std::string stop_outcome;  // "stop playbook status 0", "no stop playbook"
  bool stop_ok = true;
  std::string stop_inventory;  // its inventory file, removed once it has ended
  batch_handle renames;
  std::vector<size_t> renaming;  // the index in nodes of each rename, in the batch's order
  std::vector<std::pair<std::string, std::string>> nodes;  // every node: address, result
  bool unsaved = false;  // the record holds what the wake learnt, not yet written
  bool said = false;     // over, its line said and its request answered
};

/// Begins cancelling the launched run whose keeper is `key` in s.playbooks; the request's part
/// ends with request_part_done(s, request, lines, ok) once the playbook, the stop playbook and
/// the renames are all over. Gives false (nothing begun) when that run is already stopping.
bool begin_stop(service& s, pid_t key, const std::string& request);

/// Called on every wake: moves every stop along (timers, ended keepers, ended renames).
void advance_stops(service& s, int64_t now_ms);

/// Its descriptors, added to the one wait.
void listen_stops(const service& s, wait_list& list);

/// The monotonic millisecond of the stops' next timer, or INT64_MAX.
int64_t next_stop_at(const service& s);

/// A child the service's reap collected that is not a playbook: when it is one of the stops'
/// keepers, its end is kept for them.
void take_child_end(service& s, pid_t pid, int status);

/// The results of a rename, as the record's freed lines and the view say them.
inline constexpr const char* FREED_RESULT = "set free";
inline constexpr const char* ALREADY_FREE_PREFIX = "free: no ";
inline constexpr const char* SKIPPED_PREFIX = "skipped: ";
inline constexpr const char* FAILED_PREFIX = "failed: ";

/// The remote command that renames the node's exp_<id> folder aside with the stamp; it holds
/// no value but the exp_id and the time.
std::string rename_remote(int32_t exp_id, const std::string& stamp);
