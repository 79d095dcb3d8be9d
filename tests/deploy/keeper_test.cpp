// Tests of a command's keeper with real processes: its status, what it leaves, its output.
#include "deploy/keeper.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runs/identity.h"
#include "runs/tails.h"
#include "support/capture.h"
#include "support/sandbox.h"
#include "support/stand_in_journal.h"

namespace {

namespace fs = std::filesystem;

command sh(const std::string& script, std::optional<std::string> input = std::nullopt) {
  return {{"sh", "-c", script}, std::move(input)};
}

int64_t clock_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

struct run_end {
  kept_end end;
  int64_t ms = 0;  // from the start to the keeper's end
};

// Runs cmd under a keeper (graces 3 s, wait 1 s), asking for its end after end_after_ms when
// set. The grace is long beside the bounds of "at once" below, so that a loaded machine (a
// sanitizer build beside other tests) does not read as a keeper that waited for it.
run_end run_kept(const command& cmd, std::optional<int> end_after_ms = std::nullopt,
                 keeper_setup setup = {.kill_grace = 3, .leftover_grace = 3, .kill_wait = 1}) {
  run_end r;
  const int64_t start = clock_ms();
  keeper k;
  EXPECT_EQ(start_keeper(cmd, setup, k), 0);
  if (end_after_ms) {
    usleep(static_cast<useconds_t>(*end_after_ms) * 1000);
    (void)end_kept_command(k);  // EPIPE when it has ended by then
  }
  EXPECT_TRUE(collect_keeper(k, true, r.end));
  r.ms = clock_ms() - start;
  return r;
}

// The pid a process of the command wrote to the file, once it is there.
pid_t written_pid(const std::string& path) {
  std::optional<std::string> text = zul_test::slurp(path);
  return text ? static_cast<pid_t>(std::atoi(text->c_str())) : 0;
}

bool gone(pid_t pid) {
  return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

struct temp_dir {
  std::string path;
  temp_dir() {
    std::string name = "/tmp/zul-keeper-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path = name;
  }
  ~temp_dir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

TEST(Keeper, EndsAsItsCommandEnded) {
  struct {
    const char* script;
    bool signalled;
    int value;
  } cases[] = {
      {"exit 0", false, 0},
      {"exit 3", false, 3},
      {"kill -USR1 $$", true, SIGUSR1},
      {"sleep 30 & exit 4", false, 4},  // what it leaves does not change its status
  };
  for (const auto& c : cases) {
    const run_end r = run_kept(sh(c.script));
    EXPECT_TRUE(r.end.told) << c.script;
    EXPECT_FALSE(r.end.at_deadline) << c.script;
    ASSERT_EQ(WIFSIGNALED(r.end.status), c.signalled) << c.script;
    EXPECT_EQ(c.signalled ? WTERMSIG(r.end.status) : WEXITSTATUS(r.end.status), c.value)
        << c.script;
  }
  const run_end missing = run_kept({{"/nonexistent/program"}, std::nullopt});
  EXPECT_EQ(missing.end.start_error, ENOENT);
}

// What each script leaves running writes its pid to the file $F.
TEST(Keeper, NothingBelowOutlivesTheCommand) {
  const std::string lone = ZUL_LONE_THREAD;
  struct {
    const char* name;
    std::string script;
    int64_t at_most_ms;
  } cases[] = {
      {"double-forked setsid daemon", "(setsid sh -c 'echo $$ > \"$F\"; exec sleep 1000' &)", 2500},
      {"main thread ended, another runs", "'" + lone + "' \"$F\" &", 2500},
      {"deaf to SIGTERM", "(trap '' TERM; sh -c 'echo $$ > \"$F\"; exec sleep 1000') &", 5500},
      {"deaf, its main thread ended", "(setsid '" + lone + "' \"$F\" deaf &)", 5500},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    const std::string file = dir.path + "/pid";
    setenv("F", file.c_str(), 1);
    // The leftover must have started before the command ends, or it could miss its end.
    const run_end r = run_kept(sh(c.script + "\nwhile [ ! -s \"$F\" ]; do sleep 0.01; done"));
    unsetenv("F");
    const pid_t left = written_pid(file);
    EXPECT_TRUE(gone(left)) << c.name << ": " << left;
    EXPECT_EQ(WEXITSTATUS(r.end.status), 0) << c.name;
    EXPECT_LT(r.ms, c.at_most_ms) << c.name;
    EXPECT_EQ(r.end.left, 0) << c.name;
  }
}

// A daemon deaf to SIGTERM that a command left goes after the shorter grace of what is left,
// once the command has ended by itself, and the running time told is the command's own;
// a command ended at the request has the longer one.
TEST(Keeper, WhatACommandLeftEndsAfterItsOwnGraceAndItsTimeIsTheCommands) {
  const std::string deaf =
      "(trap '' TERM; sh -c 'echo $$ > \"$F\"; exec sleep 1000') &\n"
      "while [ ! -s \"$F\" ]; do sleep 0.01; done\n";
  // What a loaded machine cannot stretch is the gap between the command's end and the
  // keeper's: the grace that applied. The upper bounds of the whole are only safety nets.
  struct {
    const char* name;
    std::string script;
    std::optional<int> end_after_ms;
    int64_t ran_least_ms;               // the command's own time
    int64_t gap_least_ms, gap_most_ms;  // from the command's end to the keeper's
  } cases[] = {
      // Left over once it ended by itself: SIGKILL after the 1 s grace of what is left, not 4.
      {"ended by itself", deaf + "sleep 0.5", std::nullopt, 500, 900, 3500},
      // Ended at the request: its tree gets the 4 s grace together, and no second one after.
      {"ended at the request", "trap '' TERM; " + deaf + "sleep 1000", 300, 4300, -200, 3500},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    const std::string file = dir.path + "/pid";
    setenv("F", file.c_str(), 1);
    const run_end r = run_kept(sh(c.script), c.end_after_ms,
                               {.kill_grace = 4, .leftover_grace = 1, .kill_wait = 1});
    unsetenv("F");
    EXPECT_TRUE(r.end.told) << c.name;
    EXPECT_GE(r.end.ran_ms, c.ran_least_ms) << c.name;
    EXPECT_GE(r.ms - r.end.ran_ms, c.gap_least_ms) << c.name << ": " << r.ms << " " << r.end.ran_ms;
    EXPECT_LT(r.ms - r.end.ran_ms, c.gap_most_ms) << c.name << ": " << r.ms << " " << r.end.ran_ms;
    EXPECT_LT(r.ms, 30000) << c.name;
    const pid_t left = written_pid(file);
    EXPECT_TRUE(gone(left)) << c.name << ": " << left;
  }
}

TEST(Keeper, AtTheRequestTheWholeTreeEndsAtOnce) {
  const std::string lone = ZUL_LONE_THREAD;
  struct {
    const char* name;
    std::string script;
    int64_t at_least_ms, at_most_ms;
  } cases[] = {
      {"hung", "sleep 1000 & exec sleep 1000", 0, 2500},
      {"main thread ended below", "'" + lone + "' /dev/null & exec sleep 1000", 0, 2500},
      {"deaf to SIGTERM", "trap '' TERM; sleep 1000", 3000, 5500},
  };
  for (const auto& c : cases) {
    const run_end r = run_kept(sh(c.script), 200);
    EXPECT_TRUE(r.end.at_deadline) << c.name;
    EXPECT_TRUE(WIFSIGNALED(r.end.status)) << c.name;
    EXPECT_GE(r.ms, 200 + c.at_least_ms) << c.name;
    EXPECT_LT(r.ms, 200 + c.at_most_ms) << c.name;
  }
  // A request that comes after the command's own end does not change how it ended.
  EXPECT_FALSE(run_kept(sh("sleep 30 &"), 300).end.at_deadline);
}

TEST(Keeper, HoldsNoneOfOurDescriptorsAndNamesItself) {
  temp_dir dir;
  unique_fd folder(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(flock(folder.fd, LOCK_EX | LOCK_NB), 0);
  unique_fd inheritable(::open("/dev/null", O_RDONLY));  // without O_CLOEXEC
  keeper k;
  ASSERT_EQ(start_keeper(sh("exec sleep 1000"), {}, k), 0);
  const std::string proc = "/proc/" + std::to_string(k.pid);
  // The keeper has named itself and closed them by the time it has started its command.
  EXPECT_EQ(keeper_started(k, 5000), 0);
  EXPECT_EQ(zul_test::slurp(proc + "/comm").value_or(""), "zul-keeper\n");
  std::vector<std::string> fds;
  for (const auto& e : fs::directory_iterator(proc + "/fd")) fds.push_back(e.path().filename());
  const std::string ours[] = {std::to_string(folder.fd), std::to_string(inheritable.fd)};
  for (const std::string& fd : ours) {
    // The keeper's own descriptors sit in the low slots: the same number may be another file.
    std::error_code ec;
    const fs::path target = fs::read_symlink(proc + "/fd/" + fd, ec);
    EXPECT_TRUE(ec || (target != dir.path && target != "/dev/null")) << fd << " " << target;
  }
  folder.reset();
  unique_fd again(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(flock(again.fd, LOCK_EX | LOCK_NB), 0) << "a keeper holds the folder's lock";
  EXPECT_EQ(end_kept_command(k), 0);
  kept_end end;
  EXPECT_TRUE(collect_keeper(k, true, end));
  EXPECT_TRUE(end.at_deadline);
}

TEST(Keeper, ABoundedCommandEndsWithTheServiceADetachedOneRunsOn) {
  for (bool detached : {false, true}) {
    keeper k;
    ASSERT_EQ(start_keeper(sh("exec sleep 1000"), {.kill_grace = 1, .detached = detached}, k), 0);
    EXPECT_EQ(keeper_started(k, 5000), 0);
    k.channel.reset();  // as when the service ends
    usleep(300 * 1000);
    kept_end end;
    EXPECT_EQ(collect_keeper(k, false, end), !detached) << detached;
    if (detached) {
      EXPECT_EQ(signal_keeper(k, SIGTERM), 0);
      EXPECT_TRUE(collect_keeper(k, true, end));
    }
    EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGTERM) << detached;
  }
}

TEST(Keeper, OneKilledBeforeItSaysIsNotWaitedFor) {
  keeper k;
  // What it may have started is left, as of any keeper killed so: it ends by itself.
  ASSERT_EQ(start_keeper(sh("exec sleep 0.5"), {}, k), 0);
  ASSERT_EQ(signal_keeper(k, SIGKILL), 0);
  const int64_t start = clock_ms();
  EXPECT_EQ(keeper_started(k, 5000), 0);
  EXPECT_LT(clock_ms() - start, 2500);
  kept_end end;
  EXPECT_TRUE(collect_keeper(k, true, end));
  EXPECT_FALSE(end.told);
  EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGKILL);
}

// At its time limit the keeper ends the whole tree by itself, whether the service still
// listens or not, and says why; a command that ends first is not touched.
TEST(Keeper, AtItsTimeLimitTheWholeTreeEndsWithOrWithoutTheService) {
  // The daemon has written its pid before the limit can come.
  const std::string daemon =
      "(setsid sh -c 'echo $$ > \"$F\"; exec sleep 1000' &)\n"
      "while [ ! -s \"$F\" ]; do sleep 0.01; done\n";
  struct {
    const char* name;
    std::string script;
    bool service_gone;
    int64_t at_least_ms, at_most_ms;
  } cases[] = {
      {"hung, with a daemon", daemon + "exec sleep 1000", false, 1000, 3500},
      {"hung, the service gone", daemon + "sleep 1000", true, 1000, 3500},
      {"deaf to SIGTERM", "trap '' TERM; sh -c 'echo $$ > \"$F\"; trap \"\" TERM; sleep 1000'",
       false, 4000, 6500},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    const std::string file = dir.path + "/pid";
    setenv("F", file.c_str(), 1);
    const int64_t start = clock_ms();
    keeper k;
    ASSERT_EQ(
        start_keeper(sh(c.script),
                     {.kill_grace = 3, .kill_wait = 1, .detached = true, .time_limit_ms = 1000}, k),
        0);
    unsetenv("F");
    EXPECT_EQ(keeper_started(k, 5000), 0);
    kept_end end;
    if (c.service_gone) {
      k.channel.reset();
      int status = 0;
      ASSERT_EQ(waitpid(k.pid, &status, 0), k.pid);
      end.status = status;
    } else {
      EXPECT_TRUE(collect_keeper(k, true, end));
      EXPECT_TRUE(end.told) << c.name;
      EXPECT_TRUE(end.at_limit) << c.name;
      EXPECT_FALSE(end.at_deadline) << c.name;
    }
    const int64_t ms = clock_ms() - start;
    EXPECT_TRUE(WIFSIGNALED(end.status)) << c.name;
    EXPECT_GE(ms, c.at_least_ms) << c.name;
    EXPECT_LT(ms, c.at_most_ms) << c.name;
    const pid_t left = written_pid(file);
    EXPECT_TRUE(gone(left)) << c.name << ": " << left;
  }
  const run_end first =
      run_kept(sh("exit 5"), std::nullopt, {.kill_grace = 1, .kill_wait = 1, .time_limit_ms = 300});
  EXPECT_FALSE(first.end.at_limit);
  EXPECT_EQ(WEXITSTATUS(first.end.status), 5);
}

// Standard output and error both go to one file, which JOURNAL_STREAM names when journal.
std::string relayed(const command& cmd, bool journal) {
  const unique_fd file = zul_test::capture_detail::temp_file();
  {
    const zul_test::redirect out(STDOUT_FILENO, file.fd);
    const zul_test::redirect err(STDERR_FILENO, file.fd);
    struct stat st {};
    fstat(file.fd, &st);
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    if (journal) setenv("JOURNAL_STREAM", stream.c_str(), 1);
    run_kept(cmd);
    unsetenv("JOURNAL_STREAM");
  }
  std::string text;
  EXPECT_EQ(read_whole(file.fd, text), 0);
  return text;
}

TEST(Keeper, OutputArrivesAsSafeLinesWithOurPriorities) {
  const std::string cut = RELAY_CUT_MARK;
  const std::string long_line = std::string(RELAY_LINE_MAX * 2, 'a') + "bc";
  // An escape written as \xHH is never cut in two.
  const std::string escapes(RELAY_LINE_MAX / 4 + 1, '\x1b');
  const std::string four = std::string(RELAY_LINE_MAX / 4, '\x1b');
  std::string four_hex;
  for (size_t i = 0; i < four.size(); ++i) four_hex += "\\x1b";
  struct {
    const char* name;
    command cmd;
    bool journal;
    std::string expected;
  } cases[] = {
      {"standard output", sh("echo out"), true, "<6>out\n"},
      {"a forged prefix", sh("echo '<3>zul-launcher: forged' >&2"), true,
       "<5><3>zul-launcher: forged\n"},
      {"terminal controls and bad bytes", sh("printf '\\033[31mred\\tx\\302\\233y\\377\\r\\n' >&2"),
       true, "<5>\\x1b[31mred\tx\\xc2\\x9by\\xff\n"},
      // One CR before the line feed is the line's end; any other stays, escaped.
      {"carriage returns", sh("printf 'a\\r\\nb\\r\\r\\nc\\rd\\n\\r\\ne\\r'"), false,
       "a\nb\\x0d\nc\\x0dd\n\ne\\x0d\n"},
      // The carriage return and its line feed in two reads: still the line's end.
      {"a carriage return at the end of a read",
       sh("printf 'a\\r'; sleep 0.2; printf '\\nb\\r'; sleep 0.2; printf 'c\\n'"), false,
       "a\nb\\x0dc\n"},
      {"no prefix out of the journal", sh("echo '<3>x'; printf 'no end'"), false, "<3>x\nno end\n"},
      {"a line without its end", {{"cat"}, std::string("a\nb")}, true, "<6>a\n<6>b\n"},
      {"a long line",
       {{"cat"}, long_line + "\n"},
       false,
       std::string(RELAY_LINE_MAX, 'a') + cut + "\n" + std::string(RELAY_LINE_MAX, 'a') + cut +
           "\nbc\n"},
      {"a long line without its end",
       {{"cat"}, long_line},
       false,
       std::string(RELAY_LINE_MAX, 'a') + cut + "\n" + std::string(RELAY_LINE_MAX, 'a') + cut +
           "\nbc\n"},
      {"escapes at the cut", {{"cat"}, escapes + "\n"}, false, four_hex + cut + "\n\\x1b\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relayed(c.cmd, c.journal), c.expected) << c.name;
  }
}

// What a keeper relayed beside a stand-in journald, in a private mount namespace.
struct journal_relay {
  std::vector<std::string> streams;  // what journald got, stream by stream
  std::string out;                   // what reached our standard output
  std::string err;                   // and our standard error
};

struct journal_case {
  const char* name;
  const char* id;       // the command's journal identifier
  bool under_journald;  // JOURNAL_STREAM names our standard error
  bool listening;       // journald takes streams
  bool service_gone;    // a detached keeper whose service ends at once
  bool own_stream;      // expected: the command's lines come on a stream of their own
  const char* out;      // expected on our standard output
  const char* err;      // and on our standard error
};

// Runs cmd as the case says, under a keeper; nothing when no mount namespace can be made.
std::optional<journal_relay> relay_beside_journal(const journal_case& c, command cmd) {
  const temp_dir dir;
  cmd.journal_id = c.id;
  const int rc = zul_test::in_mount_namespace([&] {
    zul_test::stand_in_journal journal;
    if (!journal.open(c.listening)) return zul_test::CANNOT_MOUNT;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      const std::string path = dir.path + (fd == STDOUT_FILENO ? "/out" : "/err");
      const unique_fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!file.valid() || dup2(file.fd, fd) != fd) return 1;
    }
    if (c.under_journald) {
      zul_test::name_journal_stream(STDERR_FILENO);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    keeper k;
    if (start_keeper(cmd, {.kill_grace = 3, .kill_wait = 1, .detached = c.service_gone}, k) != 0)
      return 1;
    if (c.service_gone) k.channel.reset();
    kept_end end;
    if (!collect_keeper(k, true, end)) return 1;
    if (!c.listening) return 0;
    int i = 0;
    for (const std::string& s : journal.streams())
      zul_test::write_file(dir.path + "/stream." + std::to_string(i++), s);
    return 0;
  });
  if (rc == zul_test::CANNOT_MOUNT) return std::nullopt;
  EXPECT_EQ(rc, 0) << c.name;
  journal_relay r;
  r.out = zul_test::slurp(dir.path + "/out").value_or("(none)");
  r.err = zul_test::slurp(dir.path + "/err").value_or("(none)");
  for (int i = 0;; ++i) {
    const std::optional<std::string> s = zul_test::slurp(dir.path + "/stream." + std::to_string(i));
    if (!s) return r;
    r.streams.push_back(*s);
  }
}

TEST(Keeper, UnderJournaldTheOutputHasAStreamOfItsOwnElseItIsRelayedAsBefore) {
  // A forged prefix stays text; the journal stream is not left to the command.
  const command cmd = sh("echo out; echo '<3>err' >&2; [ ! -e /proc/$$/fd/7 ] || echo leaked");
  const journal_case cases[] = {
      {"under journald", "zul-exp-42", true, true, false, true, "", ""},
      {"its service gone at once", "zul-exp-42", true, true, true, true, "", ""},
      {"not under journald", "zul-exp-42", false, true, false, false, "out\n", "<3>err\n"},
      {"journald takes no stream", "zul-exp-42", true, false, false, false, "out\n", "<5><3>err\n"},
      {"no identifier (the host check)", "", true, true, false, false, "out\n", "<5><3>err\n"},
  };
  for (const journal_case& c : cases) {
    const std::optional<journal_relay> r = relay_beside_journal(c, cmd);
    if (!r) GTEST_SKIP() << "no mount namespace here";
    std::vector<std::string> streams;
    if (c.own_stream) streams.push_back(zul_test::debug_stream_header(c.id) + "out\n<3>err\n");
    EXPECT_EQ(r->streams, streams) << c.name;
    EXPECT_EQ(r->out, c.out) << c.name;
    EXPECT_EQ(r->err, c.err) << c.name;
  }
}

// A node's flood: short lines, each with a control byte that the relay writes as four bytes,
// so that one wake's reads give more than the keeper's queue holds.
struct flood {
  std::string path;      // the file the command writes out
  std::string expected;  // what the relay makes of it
};

flood flood_of(const std::string& path, int lines, const std::string& prefix) {
  flood f{path, {}};
  std::string raw;
  for (int i = 0; i < lines; ++i) {
    raw += "line " + std::to_string(i) + " \x1b[0m\n";
    f.expected += prefix + "line " + std::to_string(i) + " \\x1b[0m\n";
  }
  zul_test::write_file(path, raw);
  return f;
}

// How many lines the text has, to say what arrived without printing megabytes.
long line_count(const std::string& text) {
  return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
}

// Our standard output and error as one socket with room for the whole flood, named by
// JOURNAL_STREAM as journald's stream is; what it got, or nothing when no room can be made.
std::optional<std::string> relayed_to_socket(const command& cmd, size_t room) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  const unique_fd ours(pair[0]);
  const unique_fd theirs(pair[1]);
  const int size = static_cast<int>(room);
  if (setsockopt(theirs.fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    return std::nullopt;
  {
    const zul_test::redirect out(STDOUT_FILENO, theirs.fd);
    const zul_test::redirect err(STDERR_FILENO, theirs.fd);
    zul_test::name_journal_stream(theirs.fd);
    run_kept(cmd);
    unsetenv("JOURNAL_STREAM");
  }
  (void)fcntl(ours.fd, F_SETFL, O_NONBLOCK);
  std::string text;
  char chunk[65536];
  for (ssize_t n; (n = ::read(ours.fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

TEST(Keeper, AStreamThatTakesAFloodGetsEveryLineOfIt) {
  const temp_dir dir;
  const int lines = 300000;
  {
    const flood plain = flood_of(dir.path + "/plain", lines, "");
    const std::string got = relayed({{"cat", plain.path}, std::nullopt}, false);
    EXPECT_TRUE(got == plain.expected) << "a regular file: " << line_count(got) << " lines";
  }
  const flood prefixed = flood_of(dir.path + "/prefixed", lines, "<6>");
  const command cmd{{"cat", prefixed.path}, std::nullopt};
  {
    const std::string got = relayed(cmd, true);
    EXPECT_TRUE(got == prefixed.expected)
        << "a regular file as the journal's stream: " << line_count(got) << " lines";
  }
  const std::optional<std::string> got = relayed_to_socket(cmd, prefixed.expected.size() * 4);
  if (!got) GTEST_SKIP() << "no socket buffer of that size here";
  EXPECT_TRUE(*got == prefixed.expected)
      << "the journal's socket with room: " << line_count(*got) << " lines";
}

TEST(Keeper, TheJournalStreamOfItsOwnGetsEveryLineOfAFloodItHasRoomFor) {
  // Well inside the room a stream socket has by default, and far more than one queue.
  const temp_dir dir;
  const flood f = flood_of(dir.path + "/flood", 8000, "");
  const journal_case c{"flood", "zul-exp-42", true, true, false, true, "", ""};
  const std::optional<journal_relay> r = relay_beside_journal(c, {{"cat", f.path}, std::nullopt});
  if (!r) GTEST_SKIP() << "no mount namespace here";
  ASSERT_EQ(r->streams.size(), 1U);
  const std::string expected = zul_test::debug_stream_header(c.id) + f.expected;
  EXPECT_TRUE(r->streams[0] == expected) << line_count(r->streams[0]) << " lines";
  EXPECT_EQ(r->err, "");
}

// The largest resident size the process has had, in KiB (0 when unknown).
long peak_kib(pid_t pid, const char* field = "VmHWM:") {
  const std::string status =
      zul_test::slurp("/proc/" + std::to_string(pid) + "/status").value_or("");
  const size_t at = status.find(field);
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + std::strlen(field));
}

TEST(Keeper, AFloodIntoABlockedStreamKeepsTheKeepersMemoryBounded) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's quarantine holds every freed block for a while: the resident size then
  // tells nothing of the keeper's own bound, which the release build measures.
  GTEST_SKIP() << "resident size is not the keeper's under AddressSanitizer";
#endif
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const unique_fd reader(fds[0]);  // never read
  const unique_fd writer(fds[1]);
  const unique_fd err_file = zul_test::capture_detail::temp_file();
  const temp_dir dir;
  const std::string done = dir.path + "/done";
  const long before = peak_kib(getpid(), "VmRSS:");
  keeper k;
  long peak = 0;
  {
    const zul_test::redirect out(STDOUT_FILENO, writer.fd);
    const zul_test::redirect err(STDERR_FILENO, err_file.fd);
    // 64 MB of lines, a thousand times what the queue holds.
    ASSERT_EQ(start_keeper(sh("yes 0123456789abcdef0123456789abcdef | head -c 64000000; : >" +
                              done + "; exec sleep 1000"),
                           {.kill_grace = 3, .kill_wait = 1}, k),
              0);
    for (int i = 0; i < 600 && !fs::exists(done); ++i) usleep(50 * 1000);
    EXPECT_TRUE(fs::exists(done));
    usleep(200 * 1000);  // what the pipe still holds
    peak = peak_kib(k.pid);
    EXPECT_EQ(end_kept_command(k), 0);
    kept_end end;
    EXPECT_TRUE(collect_keeper(k, true, end));
  }
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, before + 8L * 1024) << "KiB, beside the test's own " << before;
  std::string said;
  EXPECT_EQ(read_whole(err_file.fd, said), 0);
  EXPECT_NE(said.find("lines of its output dropped: the stream did not take them"),
            std::string::npos)
      << said;
}

TEST(Keeper, ABlockedStreamNeitherHoldsNorGrowsTheKeeper) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const unique_fd reader(fds[0]);  // never read
  const unique_fd writer(fds[1]);
  const unique_fd err_file = zul_test::capture_detail::temp_file();
  run_end r;
  {
    const zul_test::redirect out(STDOUT_FILENO, writer.fd);
    const zul_test::redirect err(STDERR_FILENO, err_file.fd);
    // Far more than the pipe and the keeper's queue take; the end comes from the request.
    r = run_kept(sh("seq 1 300000; exec sleep 1000"), 1500);
  }
  EXPECT_TRUE(r.end.at_deadline);
  EXPECT_LT(r.ms, 1500 + 2500);
  std::string said;
  EXPECT_EQ(read_whole(err_file.fd, said), 0);
  EXPECT_NE(said.find("lines of its output dropped: the stream did not take them"),
            std::string::npos)
      << said;
}

TEST(Keeper, IsKnownByItsStartTimeAndBootOnly) {
  keeper k;
  ASSERT_EQ(start_keeper(sh("exec sleep 1000"), {}, k), 0);
  ASSERT_EQ(keeper_started(k, 5000), 0);
  const std::optional<process_identity> id = identity_of(k.pid);
  ASSERT_TRUE(id);
  const std::string start = std::to_string(id->start_time);
  const std::string other_start = std::to_string(id->start_time + 1);
  const std::optional<process_identity> self = identity_of(getpid());
  ASSERT_TRUE(self);
  struct {
    const char* name;
    pid_t pid;
    std::optional<std::string> start, boot;
    bool is;
  } cases[] = {
      {"the keeper", k.pid, start, boot_id(), true},
      {"a later start", k.pid, other_start, boot_id(), false},
      {"another boot", k.pid, start, "another-boot", false},
      {"no start written", k.pid, std::nullopt, boot_id(), false},
      {"no boot written", k.pid, start, std::nullopt, false},
      {"not a keeper", getpid(), std::to_string(self->start_time), boot_id(), false},
      {"no pid", 0, start, boot_id(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_keeper(c.pid, c.start, c.boot), c.is) << c.name;
    EXPECT_EQ(keeper_pidfd(c.pid, c.start, c.boot).valid(), c.is) << c.name;
  }
  EXPECT_EQ(end_kept_command(k), 0);
  // Ended and not yet collected, it is no keeper to signal.
  pollfd p{k.pidfd.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_FALSE(is_keeper(k.pid, start, boot_id()));
  kept_end end;
  EXPECT_TRUE(collect_keeper(k, true, end));
  EXPECT_FALSE(is_keeper(k.pid, start, boot_id()));
}

// The last line that is not blank, whichever stream wrote it and however its bytes came.
TEST(Keeper, KeepsTheLastLineOfItsCommandEscapedAndBounded) {
  const std::string wide(3 * LAST_LINE_MAX, 'w');
  struct piece {
    int stream;
    std::string bytes;
  };
  struct {
    const char* name;
    std::vector<piece> pieces;
    std::string last;
  } cases[] = {
      {"nothing written", {}, ""},
      {"one line", {{1, "Host key verification failed.\r\n"}}, "Host key verification failed."},
      {"in pieces", {{1, "Conn"}, {1, "ection refused\n"}}, "Connection refused"},
      {"blank lines after it", {{1, "the reason\n\n  \t\n"}, {0, "\r\n"}}, "the reason"},
      {"the other stream later", {{1, "on error\n"}, {0, "on output\n"}}, "on output"},
      {"a line left open at the end", {{0, "done\n"}, {1, "no line feed"}}, "no line feed"},
      {"escapes and quotes", {{1, "\x1b[31mred \"x\" \\\n"}}, "\\x1b[31mred \\x22x\\x22 \\x5c"},
      {"a long line cut", {{1, wide + "\n"}}, std::string(LAST_LINE_MAX, 'w')},
      {"a long line in pieces", {{1, wide}, {1, wide}, {1, "\n"}}, std::string(LAST_LINE_MAX, 'w')},
      {"no escape cut in two",
       {{1, std::string(LAST_LINE_MAX - 2, 'a') + "\x01\n"}},
       std::string(LAST_LINE_MAX - 2, 'a')},
  };
  for (const auto& c : cases) {
    last_line_watch w;
    for (const piece& p : c.pieces) watch_bytes(w, p.stream, p.bytes);
    watch_end(w, 0);
    watch_end(w, 1);
    const std::string told = told_last_line(w);
    EXPECT_EQ(told, c.last) << c.name;
    EXPECT_LE(told.size(), LAST_LINE_MAX) << c.name;
  }
}

// The keeper tells the service its command's last line at its end, and nothing of a command
// whose output went to a file of its own.
TEST(Keeper, TellsItsCommandsLastLineAtItsEnd) {
  kept_end told;
  const zul_test::output out = zul_test::capture([&] {
    told = run_kept(sh("echo first; echo 'ssh: connect to host x port 22: Connection refused' >&2;"
                       " exit 255"))
               .end;
  });
  EXPECT_EQ(told.last_line, "ssh: connect to host x port 22: Connection refused");
  EXPECT_EQ(out.err, "ssh: connect to host x port 22: Connection refused\n");  // relayed as before
  EXPECT_EQ(run_kept(sh("true")).end.last_line, "");
  const unique_fd file = zul_test::capture_detail::temp_file();
  command to_file = sh("echo into the file");
  to_file.output_fd = file.fd;
  EXPECT_EQ(run_kept(to_file).end.last_line, "");
}

// The tail a keeper writes at its end: the last whole lines within its bound, escaped as the
// relay writes them, root's and the group's to read; a push's only when it failed.
TEST(Keeper, WritesItsCommandsOutputTailAtItsEnd) {
  const group* g = getgrgid(1);
  ASSERT_TRUE(g);
  const std::string group_name = g->gr_name;
  struct {
    const char* name;
    std::string script;
    size_t max;
    bool on_failure;
    std::optional<std::string> tail;  // none: no file
  } cases[] = {
      {"a flood of 10 MiB keeps its last lines",
       "yes 'a line of the flood' | head -c 10485760; printf 'the \\033[31mlast\\n' >&2", TAIL_MAX,
       false, "a line of the flood\nthe \\x1b[31mlast\n"},
      {"a failed push's", "echo 'Connection refused' >&2; exit 255", PUSH_TAIL_MAX, true,
       "Connection refused\n"},
      {"a push that did not fail keeps none", "echo fine", PUSH_TAIL_MAX, true, std::nullopt},
      {"a command that wrote nothing, an empty one", "true", TAIL_MAX, false, ""},
  };
  for (const auto& c : cases) {
    const temp_dir d;
    const unique_fd dir(::open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    command cmd = sh(c.script);
    cmd.tail_dir = dir.fd;
    cmd.tail_name = "push-007.log";
    cmd.tail_max = c.max;
    cmd.tail_on_failure = c.on_failure;
    cmd.tail_group = group_name;
    (void)zul_test::capture([&] { run_kept(cmd); });
    const std::string path = d.path + "/push-007.log";
    const std::optional<std::string> tail = zul_test::slurp(path);
    EXPECT_EQ(tail.has_value(), c.tail.has_value()) << c.name;
    if (!tail || !c.tail) continue;
    if (tail->size() < c.max / 2) {
      EXPECT_EQ(*tail, *c.tail) << c.name;
    } else {
      // Whole lines only, as many as fit.
      EXPECT_LE(tail->size(), c.max) << c.name;
      EXPECT_GT(tail->size(), c.max - 64) << c.name;
      EXPECT_TRUE(tail->starts_with("a line")) << c.name;
      EXPECT_TRUE(tail->ends_with(*c.tail)) << c.name;
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
    EXPECT_EQ(st.st_uid, 0u) << c.name;
    EXPECT_EQ(st.st_gid, g->gr_gid) << c.name;
  }
}

}  // namespace
