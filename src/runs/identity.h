// Who a process is, beyond its pid, which the kernel gives again to later processes: its
// start time after boot, the boot, and its name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fd.h"

/// The name (comm) every keeper gives itself.
inline constexpr const char* KEEPER_NAME = "zul-keeper";

/// What tells one process from a later one with the same pid.
struct process_identity {
  pid_t pid = -1;
  uint64_t start_time = 0;  // clock ticks after boot, field 22 of /proc/PID/stat
  std::string boot_id;
  std::string name;  // its comm, at most 15 bytes
  bool zombie = false;
};

/// The identity of the process now holding pid, or nothing when there is none.
std::optional<process_identity> identity_of(pid_t pid);

/// This boot's id, /proc/sys/kernel/random/boot_id without its line feed; empty when unknown.
std::string boot_id();

/// A process named name (its comm) that holds a descriptor of the file open at fd; nothing
/// when none does.
std::optional<pid_t> process_with_file(int fd, const std::string& name);

/// True when the process pid holds now is the keeper that started at start_time (clock ticks
/// after boot, as written) in the boot boot_id: a live keeper, never a reused or foreign pid.
bool is_keeper(pid_t pid, const std::optional<std::string>& start_time,
               const std::optional<std::string>& boot_id);

/// A pidfd of that keeper, looked at again once held, when is_keeper says it is; else invalid.
unique_fd keeper_pidfd(pid_t pid, const std::optional<std::string>& start_time,
                       const std::optional<std::string>& boot_id);
