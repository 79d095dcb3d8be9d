// A launched run's keeper in a transient scope of its own, when systemd runs the service.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

/// The slice every run's scope goes into.
inline constexpr const char* RUN_SLICE = "zul.slice";

/// "zul-run-<name>.scope": the run's folder name, every byte a unit name cannot hold written
/// as \xNN.
std::string scope_unit_name(std::string_view run_name);

/// True when this process is a unit's main process on a system booted with systemd.
bool under_service_manager();

/// Asks the service manager to move the keeper alone into the run's scope, waiting at most a
/// second for the answer: what it started goes where its login session puts it. Gives 0, or
/// an errno with *why (when given) saying what failed.
int move_to_scope(pid_t keeper, std::string_view run_name, std::string* why = nullptr);

/// move_to_scope for a launched or adopted run when a service manager runs the service;
/// the first failure is reported (said is then set), later ones not.
void keep_in_scope(pid_t keeper, std::string_view run_name, bool& said);
