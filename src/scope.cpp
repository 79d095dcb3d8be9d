// A launched run's keeper in a transient scope of its own: a stop or an upgrade of the
// service's unit then finds no process of the runs in its control group to warn about.
#include "scope.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "fd.h"
#include "report.h"
#include "text.h"

namespace {

constexpr uint64_t ANSWER_WAIT_US = 1000000;
constexpr size_t PROC_TEXT_MAX = size_t{64} * 1024;

struct bus_unref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct message_unref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using bus_ptr = std::unique_ptr<sd_bus, bus_unref>;
using message_ptr = std::unique_ptr<sd_bus_message, message_unref>;

// The manager's own socket, which a system without a bus daemon still has (root's only);
// the system bus otherwise.
int open_manager(bus_ptr& bus) {
  sd_bus* b = nullptr;
  int r = sd_bus_new(&b);
  if (r < 0) return -r;
  bus.reset(b);
  r = sd_bus_set_address(b, "unix:path=/run/systemd/private");
  if (r >= 0) r = sd_bus_start(b);
  if (r >= 0) return 0;
  b = nullptr;
  bus.reset();
  r = sd_bus_open_system(&b);
  if (r < 0) return -r;
  bus.reset(b);
  return 0;
}

std::optional<std::string> proc_text(const std::string& path) {
  const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd.valid() || read_whole(fd.fd, text, PROC_TEXT_MAX) != 0) return std::nullopt;
  return text;
}

std::optional<std::string> cgroup_of(const std::string& pid) {
  return proc_text("/proc/" + pid + "/cgroup");
}

int start_scope(sd_bus* bus, const std::string& unit, pid_t keeper, std::string_view run_name,
                std::string* why) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.systemd1",
                                         "/org/freedesktop/systemd1",
                                         "org.freedesktop.systemd1.Manager", "StartTransientUnit");
  if (r < 0) return -r;
  const message_ptr call(raw);
  const std::string description = "zul run " + std::string(run_name);
  r = sd_bus_message_append(raw, "ss", unit.c_str(), "fail");
  if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "(sv)");
  if (r >= 0) r = sd_bus_message_append(raw, "(sv)", "Description", "s", description.c_str());
  if (r >= 0) r = sd_bus_message_append(raw, "(sv)", "Slice", "s", RUN_SLICE);
  if (r >= 0) {
    r = sd_bus_message_append(raw, "(sv)", "PIDs", "au", 1, static_cast<uint32_t>(keeper));
  }
  if (r >= 0) r = sd_bus_message_close_container(raw);
  // No auxiliary units.
  if (r >= 0) r = sd_bus_message_append(raw, "a(sa(sv))", 0);
  if (r < 0) return -r;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus, raw, ANSWER_WAIT_US, &error, &reply);
  sd_bus_message_unref(reply);
  if (r < 0 && why) *why = error.message ? error.message : std::strerror(-r);
  sd_bus_error_free(&error);
  return r < 0 ? -r : 0;
}

}  // namespace

std::string scope_unit_name(std::string_view run_name) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string unit = "zul-run-";
  for (const char c : run_name) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '_' || c == '.' || c == ':') {
      unit += c;
    } else {
      unit += "\\x";
      unit += HEX[u >> 4];
      unit += HEX[u & 15];
    }
  }
  return unit + ".scope";
}

// A unit's main process is the manager's child: a service a test or a script started, which
// inherits its caller's INVOCATION_ID, asks the host's manager for nothing.
bool under_service_manager() {
  return getppid() == 1 && sd_booted() > 0 && std::getenv("INVOCATION_ID") != nullptr;
}

int move_to_scope(pid_t keeper, std::string_view run_name, std::string* why) {
  // Adopted after a restart, it is in its scope already; a keeper that ended is in none.
  const std::optional<std::string> at = cgroup_of(std::to_string(keeper));
  if (!at || at != cgroup_of("self")) return 0;
  bus_ptr bus;
  if (int err = open_manager(bus)) {
    if (why) *why = "cannot reach the service manager: " + std::string(std::strerror(err));
    return err;
  }
  (void)sd_bus_set_method_call_timeout(bus.get(), ANSWER_WAIT_US);
  return start_scope(bus.get(), scope_unit_name(run_name), keeper, run_name, why);
}

void keep_in_scope(pid_t keeper, std::string_view run_name, bool& said) {
  if (!under_service_manager() || run_name.empty()) return;
  std::string why;
  if (move_to_scope(keeper, run_name, &why) == 0 || said) return;
  said = true;
  report(priority::warning, "cannot give run " + std::string(run_name) + " a scope of its own (" +
                                why +
                                "); its keeper stays in the service's control group, and this "
                                "is said once");
}
