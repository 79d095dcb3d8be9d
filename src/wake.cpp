// The service's one wait: a poll over a timer, the changes it watches, its signals and the
// ends of its playbooks, until the nearest deadline.
#include "wake.h"

#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* ZONE_FILE = "/etc/localtime";

constexpr uint32_t FOLDER_EVENTS = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM |
                                   IN_DELETE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF |
                                   IN_ONLYDIR;
// A zone is changed by writing the file in place, or by putting another link in its place.
constexpr uint32_t FILE_EVENTS =
    IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr uint32_t ETC_EVENTS = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;

sigset_t held_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// The zone file /etc/localtime leads to now; after a change the link may lead elsewhere.
void watch_zone(wake_sources& s) {
  if (s.zone_watch >= 0) (void)inotify_rm_watch(s.changes.fd, s.zone_watch);
  s.zone_watch = inotify_add_watch(s.changes.fd, ZONE_FILE, FILE_EVENTS);
}

void open_changes(wake_sources& s, const std::string& step_file) {
  s.changes = unique_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!s.changes.valid()) {
    s.changes_error = errno;
    return;
  }
  // Without a zone file the host runs in UTC, and a zone file put there later is seen here.
  s.etc_watch = inotify_add_watch(s.changes.fd, "/etc", ETC_EVENTS);
  watch_zone(s);
  if (!step_file.empty())
    s.step_watch = inotify_add_watch(s.changes.fd, step_file.c_str(), FILE_EVENTS);
}

void read_timer(wake_sources& s, wake& heard) {
  uint64_t ticks = 0;
  const ssize_t n = ::read(s.timer.fd, &ticks, sizeof ticks);
  if (n < 0 && errno == ECANCELED) heard.clock_set = true;
  if (n == sizeof ticks) heard.deadline = true;
}

void read_signals(wake_sources& s, wake& heard) {
  signalfd_siginfo info{};
  while (::read(s.signals.fd, &info, sizeof info) == sizeof info) {
    if (info.ssi_signo == SIGHUP) {
      heard.look_now = true;
    } else {
      heard.stop_signal = static_cast<int>(info.ssi_signo);
    }
  }
}

void take_event(wake_sources& s, const inotify_event& e, wake& heard) {
  if (e.mask & IN_Q_OVERFLOW) {
    heard.rescan = true;
    heard.clock_set = true;
  } else if (e.wd == s.folder_watch) {
    const bool itself = e.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED);
    if (e.mask & IN_IGNORED) s.folder_watch = -1;
    (itself ? heard.rescan : heard.folder) = true;
  } else if (e.wd == s.etc_watch) {
    if (e.len > 0 && std::string_view(e.name) == "localtime") {
      heard.clock_set = true;
      watch_zone(s);
    }
  } else if (e.wd == s.zone_watch) {
    heard.clock_set = true;
    if (e.mask & (IN_IGNORED | IN_MOVE_SELF | IN_DELETE_SELF)) watch_zone(s);
  } else if (e.wd == s.step_watch) {
    heard.clock_set = true;
  }
  // Anything else comes from a folder watched before: it is no longer the drop folder.
}

void read_changes(wake_sources& s, wake& heard) {
  alignas(inotify_event) char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(s.changes.fd, chunk, sizeof chunk);
    if (n <= 0) return;
    // The kernel pads each name so that the next event starts aligned.
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(chunk + at);
      take_event(s, *e, heard);
      at += static_cast<ssize_t>(sizeof *e + e->len);
    }
  }
}

}  // namespace

int open_wake_sources(wake_sources& s, const std::string& step_file) {
  open_changes(s, step_file);
  s.timer = unique_fd(timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  const int timer_error = s.timer.valid() ? 0 : errno;
  // Held only once they can be read: a stop must never go unheard.
  const sigset_t held = held_signals();
  s.signals = unique_fd(signalfd(-1, &held, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!s.signals.valid()) return errno;
  if (sigprocmask(SIG_BLOCK, &held, nullptr) != 0) {
    s.signals.reset();
    return errno;
  }
  return timer_error;
}

int watch_folder(wake_sources& s, int dir_fd) {
  if (!s.changes.valid()) return s.changes_error;
  // Through /proc: the folder that was opened, even if another has taken its name since.
  const std::string path = "/proc/self/fd/" + std::to_string(dir_fd);
  const int wd = inotify_add_watch(s.changes.fd, path.c_str(), FOLDER_EVENTS);
  if (wd < 0) return errno;
  if (s.folder_watch >= 0 && s.folder_watch != wd)
    (void)inotify_rm_watch(s.changes.fd, s.folder_watch);
  s.folder_watch = wd;
  return 0;
}

int watch_requests(wake_sources& s, int dir_fd) {
  s.requests = unique_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!s.requests.valid()) return errno;
  const std::string path = "/proc/self/fd/" + std::to_string(dir_fd);
  // A request arrives by a rename; anything made there in place is looked at too, to be
  // moved aside. The service's own answers cost one look each.
  if (inotify_add_watch(s.requests.fd, path.c_str(),
                        IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_ONLYDIR) < 0) {
    const int err = errno;
    s.requests.reset();
    return err;
  }
  return 0;
}

bool drain_requests(const wake_sources& s) {
  alignas(inotify_event) char chunk[4096];
  bool any = false;
  while (s.requests.valid() && ::read(s.requests.fd, chunk, sizeof chunk) > 0) any = true;
  return any;
}

void arm_timer(const wake_sources& s, int64_t at) {
  // Zero would disarm it: a deadline already past fires at the first millisecond.
  if (at <= 0) at = 1;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(at / 1000);
  when.it_value.tv_nsec = static_cast<long>(at % 1000) * 1000000;
  (void)timerfd_settime(s.timer.fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr);
}

void listen(wait_list& list, int fd, wake_source source) {
  if (fd < 0) return;
  list.fds.push_back({fd, POLLIN, 0});
  list.sources.push_back(source);
}

wake wait_for(const wait_list& list, wake_sources& s, int timeout_ms) {
  std::vector<pollfd> fds = list.fds;
  wake heard;
  if (::poll(fds.data(), fds.size(), timeout_ms) < 0) return heard;  // EINTR: look again
  for (size_t k = 0; k < fds.size(); ++k) {
    if (fds[k].revents == 0) continue;
    switch (list.sources[k]) {
      case wake_source::timer:
        read_timer(s, heard);
        break;
      case wake_source::changes:
        read_changes(s, heard);
        break;
      case wake_source::signals:
        read_signals(s, heard);
        break;
      case wake_source::child_end:
        heard.child_end = true;
        break;
      case wake_source::requests:
        heard.requests = drain_requests(s);
        break;
    }
  }
  return heard;
}
