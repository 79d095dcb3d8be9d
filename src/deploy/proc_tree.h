// The processes a command started, found through /proc, so that all of them can be ended.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

/// One process as /proc shows it; start tells a process from a later one with its pid.
struct process_id {
  pid_t pid = 0;
  uint64_t start = 0;
};

/// Every process that belongs to the command whose first process is root: root and its
/// descendants, and every process in a session that one of them leads or belongs to, apart
/// from the caller's own session. Those already in group stay; new ones are added.
void collect_processes(pid_t root, std::vector<process_id>& group);

/// Sends sig to each process of group that still lives (a zombie is left alone).
void signal_processes(const std::vector<process_id>& group, int sig);

/// Waits for those processes of group whose parent is the caller (orphans it reaps).
void reap_orphans(const std::vector<process_id>& group);
