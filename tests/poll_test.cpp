// Tests of the drop-folder poller: which entries a scan takes, what it removes, what it reports
// once.
#include "poll.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clock.h"
#include "exp/description_file.h"
#include "service.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using zul_test::output;
using zul_test::sandbox;
using zul_test::slurp;
using strings = std::vector<std::string>;

using zul_test::description;
using zul_test::description_on;
using zul_test::launch_line;
using zul_test::start_message;

// The service's own lines of a captured standard error, without what its children wrote.
std::string service_lines(const std::string& err) {
  std::string out;
  size_t start = 0;
  for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    if (err.compare(start, 14, "zul-launcher: ") == 0) out += err.substr(start, end + 1 - start);
  }
  return out;
}

struct poll_fixture : testing::Test {
  sandbox box;
  poll_memory memory;
  scan_result last;  // what the last scan gave back

  // One scan, waiting for its background launches; its output.
  output scan() {
    int rc = -1;
    output seen = zul_test::capture([&] {
      last = check_files(box.where, memory);
      rc = last.folder_error;
      zul_test::wait_children();
    });
    EXPECT_EQ(rc, 0);
    return seen;
  }

  bool present(const std::string& name) const {
    return fs::exists(fs::symlink_status(box.where.drop_dir + name));
  }

  strings launched_groups() const {
    strings groups;
    for (const auto& c : box.calls_of("ansible-playbook"))
      groups.push_back(zul_test::playbook_vars(c)["servernames"]);
    std::sort(groups.begin(), groups.end());
    return groups;
  }
};

using Poll = poll_fixture;

TEST_F(Poll, DueFilesAreDeployedAndRemovedOthersWait) {
  box.add_node("10.0.0.1");
  box.add_node("10.0.0.2");
  box.drop("a", description(1));
  box.drop(".hidden", description_on(2, "10.0.0.2"));
  box.drop("later", description(3, "date: 2999-01-01T00:00\n"));

  const output first = scan();
  const std::string a = launch_line(box.where.drop_dir + "a", 1);
  const std::string hidden = launch_line(box.where.drop_dir + ".hidden", 2);
  const std::string err = zul_test::untimed(first.err);
  EXPECT_TRUE(err == a + hidden || err == hidden + a) << first.err;
  EXPECT_TRUE(first.out == start_message(1) + start_message(2) ||
              first.out == start_message(2) + start_message(1))
      << first.out;
  EXPECT_FALSE(present("a"));
  EXPECT_FALSE(present(".hidden"));
  EXPECT_TRUE(present("later"));
  EXPECT_EQ(launched_groups(), (strings{"exp_1", "exp_2"}));

  const output second = scan();
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
  EXPECT_TRUE(present("later"));
  EXPECT_EQ(box.calls_of("ansible-playbook").size(), 2u);
}

TEST_F(Poll, SubfoldersLinksAndFifosAreNeverRead) {
  const std::string outside = box.root + "/outside";
  zul_test::write_file(outside, description(1));
  sandbox::make_dir(box.where.drop_dir + "sub", 0755);
  zul_test::write_file(box.where.drop_dir + "sub/inner", description(2));
  zul_test::set_age(box.where.drop_dir + "sub/inner", 60);
  fs::create_symlink(outside, box.where.drop_dir + "link");
  // Opened for reading, a FIFO without a writer would block the scan for ever.
  ASSERT_EQ(mkfifo((box.where.drop_dir + "fifo").c_str(), 0644), 0);

  const output seen = scan();
  EXPECT_EQ(seen.out, "");
  EXPECT_EQ(seen.err, "");
  EXPECT_EQ(box.calls().size(), 0u);
  for (const char* name : {"sub", "link", "fifo"}) EXPECT_TRUE(present(name)) << name;
  EXPECT_EQ(slurp(outside), description(1));
}

TEST_F(Poll, FileStillBeingWrittenWaitsForTheNextScan) {
  const std::string young = box.drop("young", description(1));
  zul_test::set_age(young, 0);
  // A modification time in the future counts as old.
  zul_test::set_age(box.drop("future", description(2)), -3600);

  scan();
  EXPECT_TRUE(present("young"));
  EXPECT_FALSE(present("future"));
  EXPECT_EQ(launched_groups(), strings{"exp_2"});

  zul_test::set_age(young, 60);
  scan();
  EXPECT_FALSE(present("young"));
  EXPECT_EQ(launched_groups(), (strings{"exp_1", "exp_2"}));
}

TEST_F(Poll, RefusalIsReportedOncePerVersionOfTheFile) {
  const std::string path = box.drop("bad", description(7, "dir: /etc\n"));
  const std::string line =
      "zul-launcher: " + path +
      " (exp 7): refused: dir \"/etc\" is absolute; nothing runs, and the file stays "
      "in the folder until it is changed\n";
  EXPECT_EQ(scan().err, line);
  EXPECT_EQ(scan().err, "");
  EXPECT_TRUE(present("bad"));

  box.drop("bad", description(7, "dir: /etc\n\n"));
  EXPECT_EQ(scan().err, line);
  EXPECT_EQ(box.calls().size(), 0u);
}

TEST_F(Poll, ReportWithoutExperimentNumberNamesTheFileOnly) {
  const std::string path = box.drop("anonymous", "dir: ../up\n");
  EXPECT_EQ(scan().err,
            "zul-launcher: " + path +
                ": refused: dir \"../up\" has a \"..\" component; nothing runs, and the file "
                "stays in the folder until it is changed\n");
}

TEST_F(Poll, HostileFileNameIsQuotedInReports) {
  box.drop("x\x1b[31m", "dir: /etc\n");
  const std::string err = scan().err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_NE(err.find("\"" + box.where.drop_dir + "x\\x1b[31m\": refused"), std::string::npos)
      << err;
}

TEST_F(Poll, MissingInventoryFolderIsReportedOnceThenTheExperimentStarts) {
  box.add_node("10.0.0.1");
  fs::remove(box.where.inventory_dir);
  const std::string path = box.drop("a", description(1));
  const std::string line =
      "zul-launcher: " + path + " (exp 1): cannot write into the inventory folder " +
      box.where.inventory_dir +
      ": No such file or directory; nothing runs, and the experiment starts at the "
      "first scan that finds the folder writable\n";
  const output first = scan();
  EXPECT_EQ(first.err, line);
  EXPECT_EQ(first.out, "");
  const output second = scan();
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.out, "");
  EXPECT_TRUE(present("a"));
  EXPECT_EQ(box.calls().size(), 0u);

  sandbox::make_dir(box.where.inventory_dir, 0755);
  const output third = scan();
  EXPECT_EQ(zul_test::untimed(third.err), launch_line(path, 1));
  EXPECT_EQ(third.out, start_message(1));
  EXPECT_FALSE(present("a"));
  EXPECT_EQ(launched_groups(), strings{"exp_1"});
}

TEST_F(Poll, VanishedFolderGivesTheError) {
  fs::remove(box.where.drop_dir);
  EXPECT_EQ(check_files(box.where, memory).folder_error, ENOENT);
}

// Mode bits stop nothing for root: these cases scan in a child that dropped its privileges.
// A date the writer meant as a later start, but which gives no day, is due at once: the
// service says so once, as it deploys.
TEST_F(Poll, DueFileWithoutAReadableDateIsSaidToDeployNow) {
  box.add_node("10.0.0.1");
  box.drop("slash", description(5, "date: 15/01/2027 09:00\n"));
  const std::string path = box.where.drop_dir + "slash";
  const output first = scan();
  EXPECT_EQ(zul_test::untimed(first.err),
            "zul-launcher: " + path + " (exp 5): no readable date: due at once, it deploys now\n" +
                launch_line(path, 5));
  EXPECT_NE(first.err.find("; no start time; launch "), std::string::npos) << "not from year 15";
  EXPECT_EQ(first.out, start_message(5));
  EXPECT_FALSE(present("slash"));
}

TEST_F(Poll, UnreadableFileIsReportedOnceAndSkipped) {
  box.add_node("10.0.0.1");
  fs::permissions(box.where.drop_dir, fs::perms(0777));
  const std::string secret = box.drop("secret", description(1));
  fs::permissions(secret, fs::perms::none);
  const std::string good = box.drop("good", description(2));
  const std::string err_path = box.log + "/child-err";
  const int status = zul_test::run_unprivileged([&] {
    std::string err = scan().err;
    err += scan().err;
    zul_test::write_file(err_path, err);
  });
  if (zul_test::exit_status(status) == zul_test::CANNOT_DROP)
    GTEST_SKIP() << "cannot drop to an unprivileged user";
  ASSERT_EQ(zul_test::exit_status(status), 0);
  // The folder lists in an order of its own (tmpfs: newest first), so either line may lead.
  const std::string skipped =
      "zul-launcher: Error while opening the file " + secret + ": Permission denied; skipped\n";
  const std::string launched = launch_line(good, 2);
  const std::string err = zul_test::untimed(slurp(err_path).value_or(""));
  EXPECT_TRUE(err == skipped + launched || err == launched + skipped) << err;
  EXPECT_TRUE(present("secret"));
  EXPECT_FALSE(present("good"));
  EXPECT_EQ(launched_groups(), strings{"exp_2"});
}

TEST_F(Poll, UndeletableFileIsLaunchedOncePerVersion) {
  box.add_node("10.0.0.1");
  const std::string path = box.drop("stuck", description(5));
  // As root the child is not the folder's owner; otherwise the folder is made read-only.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), zul_test::NOBODY, zul_test::NOBODY), 0);
  } else {
    fs::permissions(box.where.drop_dir, fs::perms(0555));
  }
  const std::string err_path = box.log + "/child-err";
  const int status = zul_test::run_unprivileged([&] {
    std::string err = scan().err;
    err += scan().err;
    // A changed file is a new experiment description: it deploys again.
    zul_test::write_file(path, description(5, "\n"));
    zul_test::set_age(path, 60);
    err += scan().err;
    err += scan().err;
    zul_test::write_file(err_path, err);
  });
  if (zul_test::exit_status(status) == zul_test::CANNOT_DROP)
    GTEST_SKIP() << "cannot drop to an unprivileged user";
  ASSERT_EQ(zul_test::exit_status(status), 0);
  const std::string line = "zul-launcher: cannot remove " + path +
                           " (exp 5): Permission denied; it will not be launched again\n";
  // The second version's push finds exp_5 already on the node, and says so.
  const std::string failed = "zul-launcher: " + path +
                             " (exp 5): push to 10.0.0.1: exit status 1; the node stays in the "
                             "inventory\n";
  EXPECT_EQ(zul_test::untimed(service_lines(slurp(err_path).value_or(""))),
            launch_line(path, 5) + line + failed + launch_line(path, 5, 1, 1) + line);
  EXPECT_TRUE(present("stuck"));
  EXPECT_EQ(launched_groups(), (strings{"exp_5", "exp_5"}));
}

TEST_F(Poll, TenLaunchesLeaveNoChildBehind) {
  for (int id = 1; id <= 10; ++id) {
    const std::string node = "10.0.1." + std::to_string(id);
    box.add_node(node);
    box.drop("f" + std::to_string(id), description_on(id, node));
  }
  service s;
  s.where = box.where;
  zul_test::capture([&] { EXPECT_TRUE(goes_on(service_step(s))); });
  // Every launch has ended, none is collected yet: the next step must do it.
  zul_test::wait_children_end();
  EXPECT_EQ(box.calls_of("ansible-playbook").size(), 10u);
  zul_test::capture([&] { EXPECT_TRUE(goes_on(service_step(s))); });
  EXPECT_EQ(zul_test::child_pids(), std::vector<pid_t>{});
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Poll, MemoryForgetsFilesThatAreGone) {
  box.drop("bad", description(7, "dir: /etc\n"));
  scan();
  EXPECT_EQ(memory.files.count("bad"), 1u);
  fs::remove(box.where.drop_dir + "bad");
  scan();
  EXPECT_EQ(memory.files.size(), 0u);
}

}  // namespace

namespace {

// The end of a launched playbook is reported at the scan after it, once, with its status.
TEST_F(Poll, PlaybookEndIsReportedOnceWithItsStatus) {
  box.add_node("10.0.0.1");
  zul_test::wrap_program(box, "ansible-playbook", "", "rc=2\n");
  const std::string path = box.drop("a", description(1));
  service s;
  s.where = box.where;
  output first = zul_test::capture([&] { EXPECT_TRUE(goes_on(service_step(s))); });
  EXPECT_EQ(zul_test::untimed(first.err), launch_line(path, 1));
  EXPECT_EQ(s.playbooks.size(), 1u);
  zul_test::wait_children_end();  // ended, not yet collected
  const output second = zul_test::capture([&] { EXPECT_TRUE(goes_on(service_step(s))); });
  const std::string ended =
      "zul-launcher: " + path +
      " (exp 1): the playbook of \"Greenhouse\" ended with exit status 2 after ";
  EXPECT_EQ(second.err.rfind(ended, 0), 0u) << second.err;
  EXPECT_EQ(second.err.substr(second.err.size() - 3), " s\n");
  EXPECT_TRUE(s.playbooks.empty());
  const output third = zul_test::capture([&] { EXPECT_TRUE(goes_on(service_step(s))); });
  EXPECT_EQ(third.err, "");
}

}  // namespace

namespace {

const char* const FAR_FUTURE = "date: 2999-01-01T00:00\n";

std::string left_out_line(const std::string& path, int id) {
  return "zul-launcher: " + path + " (exp " + std::to_string(id) +
         "): node address \"bad host\" is not a host name or IP address; that node is left out "
         "of the push and the inventory, the others deploy\n";
}

// The opens of a file's binary a scan makes, heard through inotify.
struct binary_opens {
  unique_fd watch;
  explicit binary_opens(const std::string& path) : watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(inotify_add_watch(watch.fd, path.c_str(), IN_OPEN), 0) << path;
  }
  int taken() const {
    alignas(inotify_event) char events[4096];
    int opens = 0;
    for (ssize_t got; (got = read(watch.fd, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        if ((e->mask & IN_OPEN) != 0) ++opens;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return opens;
  }
};

// A waiting "arm" file looks at its binary only where a report depends on it, without a
// source to build from, and then at first sight alone; once due, it looks again.
TEST_F(Poll, AWaitingFileLooksAtItsBinaryOnlyForItsReport) {
  struct row {
    const char* what;
    const char* more;
    int first, later;
  };
  const row rows[] = {
      {"arm with a source", "arch: arm\nfile: s\n", 0, 0},
      {"arm without a source", "arch: arm\n", 1, 0},
      {"x86", "arch: x86\n", 0, 0},
  };
  box.add_experiment_dir("exp42", true);
  const binary_opens opens(box.where.files_root + "exp42/out.bin");
  for (const row& r : rows) {
    box.drop("w", description(5, std::string(r.more) + FAR_FUTURE));
    EXPECT_EQ(scan().err, "") << r.what;
    EXPECT_EQ(opens.taken(), r.first) << r.what;
    EXPECT_EQ(scan().err, "") << r.what;
    EXPECT_EQ(opens.taken(), r.later) << r.what;
  }
  box.add_node("10.0.0.1");
  box.drop("w", description(5, "arch: arm\nfile: s\n"));
  EXPECT_EQ(scan().out, start_message(5));
  EXPECT_GE(opens.taken(), 1) << "due: its binary decides the build";
}

// The host's facts a waiting file reports on are gathered at its first sight and said once
// for its version; a later change of the host is not looked for at every scan, and when the
// file falls due they are gathered again: it deploys with what is there then.
TEST_F(Poll, HostFactsAreGatheredAtFirstSightAndAgainWhenDue) {
  box.add_node("10.0.0.1");
  box.add_experiment_dir("exp42", false);
  const std::string path = box.drop("w", description(5, "arch: arm\ndate: 2998-06-01T00:00\n"));
  const binary_opens opens(box.where.files_root + "exp42");
  EXPECT_EQ(scan().err, "zul-launcher: " + path +
                            " (exp 5): nothing to build: arch is \"arm\", "
                            "\"exp42\" holds no readable out.bin and no file is given; when it is "
                            "due, nothing runs until out.bin is there, and the file stays\n");
  EXPECT_EQ(scan().err, "");
  zul_test::write_file(box.where.files_root + "exp42/out.bin", "prebuilt\n");
  (void)opens.taken();
  EXPECT_EQ(scan().err, "");
  EXPECT_EQ(opens.taken(), 0) << "a waiting version does not look at its binary again";
  std::tm due{};
  due.tm_year = 2998 - 1900;
  due.tm_mon = 5;
  due.tm_mday = 2;
  box.where.clock_offset_ms = (int64_t{std::mktime(&due)} - std::time(nullptr)) * 1000;
  const output at_due = scan();
  EXPECT_EQ(at_due.out, start_message(5));
  EXPECT_EQ(box.calls_of("docker").size(), 0u) << "out.bin is there now: nothing is built";
  EXPECT_FALSE(present("w"));
}

// What the file's content refuses or leaves out is said at first sight, long before it is
// due, once per version.
TEST_F(Poll, ContentProblemsAreReportedAtFirstSightOncePerVersion) {
  const std::string more = std::string(FAR_FUTURE) + "dir: /etc\nnodes: [x@bad host]\n";
  const std::string path = box.drop("far", description(3, more));
  const std::string refused = "zul-launcher: " + path +
                              " (exp 3): refused: dir \"/etc\" is absolute; nothing runs, and the "
                              "file stays in the folder until it is changed\n";
  EXPECT_EQ(scan().err, refused + left_out_line(path, 3));
  EXPECT_EQ(scan().err, "");
  EXPECT_EQ(scan().err, "");
  box.drop("far", description(3, more + "\n"));
  EXPECT_EQ(scan().err, refused + left_out_line(path, 3));
  EXPECT_EQ(box.calls().size(), 0u);
}

// A half-copied file says nothing; once it settles, it is checked.
TEST_F(Poll, SettlingFileReportsNothingUntilItSettles) {
  const std::string path =
      box.drop("half", description(4, std::string(FAR_FUTURE) + "dir: /etc\n"));
  zul_test::set_age(path, 0);
  EXPECT_EQ(scan().err, "");
  zul_test::set_age(path, 60);
  EXPECT_NE(scan().err.find("refused: dir \"/etc\""), std::string::npos);
}

// A waiting file whose version is unchanged is not read again; a rewrite in place with the
// old size and modification time, and a rename over it, are both new versions.
TEST_F(Poll, ChangedFilesAreReadAgainAndUnchangedOnesNot) {
  const std::string content = description(5, std::string(FAR_FUTURE) + "nodes: [x@bad host]\n");
  const std::string path = box.drop("w", content);
  EXPECT_EQ(scan().err, left_out_line(path, 5));
  // Unreadable now, but unchanged in the listing's eyes... apart from its change time.
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  // Same size, same modification time: only the change time tells.
  std::string same_size = content;
  same_size.replace(same_size.find("exp_id: 5"), 9, "exp_id: 6");
  zul_test::write_file(path, same_size);
  const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(scan().err, left_out_line(path, 6));

  const std::string other =
      box.drop("w.new", description(7, std::string(FAR_FUTURE) + "nodes: [x@bad host]\n"));
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(scan().err, left_out_line(path, 7));
  EXPECT_EQ(scan().err, "");
  EXPECT_EQ(memory.files.size(), 1u);
}

// Versions as a file system with whole-second times gives them: only the content, read again,
// tells two writes in one second apart, so a version read within its second is not trusted.
TEST(Versions, MetadataAloneAndTheSecondOfTheLastChange) {
  const file_version base{1, 2, 300, {100, 0}, {100, 0}};
  struct row {
    const char* what;
    file_version now;
    version_change change;
  };
  auto with = [&](auto edit) {
    file_version v = base;
    edit(v);
    return v;
  };
  const row rows[] = {
      {"unchanged", base, version_change::none},
      {"chmod, chown, xattr", with([](file_version& v) {
         v.ctime = {101, 0};
       }),
       version_change::change_time},
      {"touch to the same time", with([](file_version& v) {
         v.ctime = {100, 5};
       }),
       version_change::change_time},
      {"rename over it", with([](file_version& v) { v.ino = 3; }), version_change::other},
      {"other size", with([](file_version& v) { v.size = 301; }), version_change::other},
      {"mtime moved", with([](file_version& v) {
         v.mtime = {99, 0};
       }),
       version_change::other},
  };
  for (const row& r : rows) EXPECT_EQ(compare_versions(base, r.now), r.change) << r.what;

  struct trust {
    timespec now;
    bool trusted;
  };
  // A change time of 100 s whole: a write at 100.9 s would carry the same one.
  const trust trusts[] = {{{100, 0}, false},
                          {{100, 999999999}, false},
                          {{101, 0}, true},
                          {{160, 0}, true},
                          {{99, 0}, true} /* a second ahead of the clock: skewed */,
                          {{99, 996000000}, false} /* stamped a tick ahead of the clock */};
  for (const trust& t : trusts)
    EXPECT_EQ(version_trusted(base, t.now), t.trusted) << t.now.tv_sec << "." << t.now.tv_nsec;
}

// Metadata changed while the file deploys (a chmod, a chown, a touch to the same time, as
// backup tools and operators do) leaves one experiment: one start message, one launch.
TEST_F(Poll, MetadataChangedDuringThePushesLaunchesOnce) {
  const std::string path = box.where.drop_dir + "a";
  const char* const changes[] = {"chmod 0600", "chown 1:1", "touch -r \"$ZUL_TEST_LOG/ref\""};
  box.add_node("10.0.0.1");
  for (const char* change : changes) {
    box.drop("a", description(4));
    ASSERT_EQ(std::system(("touch -r '" + path + "' '" + box.log + "/ref'").c_str()), 0);
    const std::string ssh = box.bin + "/ssh";
    const std::string saved = slurp(ssh).value();
    zul_test::wrap_program(box, "ssh", std::string(change) + " '" + path + "'\n", "");
    const output first = scan();
    const output second = scan();
    zul_test::write_file(ssh, saved);
    EXPECT_EQ(first.out + second.out, start_message(4)) << change;
    EXPECT_FALSE(present("a")) << change;
    EXPECT_EQ(second.err, "") << change;
  }
  EXPECT_EQ(launched_groups(), (strings{"exp_4", "exp_4", "exp_4"}));
}

// The cases of a file system with whole-second times: ext3 with 128-byte inodes, an image
// loop-mounted on the drop folder in a mount namespace of a child of its own.

// The image, made; empty when it cannot be (not root, no mkfs.ext3).
std::string whole_seconds_image(const sandbox& box) {
  const std::string image = box.root + "/seconds.img";
  const std::string mkfs =
      "truncate -s 4M '" + image + "' && mkfs.ext3 -q -I 128 '" + image + "' 2>/dev/null";
  return geteuid() == 0 && std::system(mkfs.c_str()) == 0 ? image : "";
}

bool mount_drop_dir(const sandbox& box, const std::string& image) {
  const std::string mnt = "mount -o loop '" + image + "' '" + box.where.drop_dir + "'";
  return std::system(mnt.c_str()) == 0;
}

// On a file system with whole-seconds times (ext3 with 128-byte inodes) a rewrite of the same
// size within the second of the first, its modification time set back, is still seen.
TEST_F(Poll, RewriteWithinOneWholeSecondIsSeen) {
  const std::string image = whole_seconds_image(box);
  if (image.empty()) GTEST_SKIP() << "needs root and mkfs.ext3 (e2fsprogs) to make an image";
  const std::string result = box.log + "/seconds";
  const int status = zul_test::in_mount_namespace([&] {
    if (!mount_drop_dir(box, image)) return zul_test::CANNOT_MOUNT;
    const std::string path = box.where.drop_dir + "w";
    const std::string first = description(5, std::string(FAR_FUTURE) + "nodes: [x@bad host]\n");
    std::string second = first;
    second.replace(second.find("exp_id: 5"), 9, "exp_id: 6");
    // Both writes and the scan between them in one second of the clock that stamps files;
    // a slow machine may need another try.
    auto attempt = [&](std::string& seen) {
      timespec now{};
      do {
        usleep(5000);
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
      } while (now.tv_nsec > 100000000);
      zul_test::write_file(path, first);
      zul_test::set_age(path, 60);
      struct stat before {};
      stat(path.c_str(), &before);
      poll_memory m;
      seen = zul_test::capture([&] { check_files(box.where, m); }).err;
      zul_test::write_file(path, second);
      const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
      utimensat(AT_FDCWD, path.c_str(), times, 0);
      struct stat after {};
      stat(path.c_str(), &after);
      seen += zul_test::capture([&] { check_files(box.where, m); }).err;
      seen += zul_test::capture([&] { check_files(box.where, m); }).err;
      return after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == 0 &&
             before.st_ctim.tv_nsec == 0;
    };
    std::string seen;
    bool one_second = false;
    for (int round = 0; round < 5 && !one_second; ++round) one_second = attempt(seen);
    zul_test::write_file(result, (one_second ? "one second\n" : "apart\n") + seen);
    return 0;
  });
  if (status == zul_test::CANNOT_MOUNT) GTEST_SKIP() << "cannot loop-mount an image here";
  ASSERT_EQ(status, 0);
  const std::string path = box.where.drop_dir + "w";
  EXPECT_EQ(slurp(result), "one second\n" + left_out_line(path, 5) + left_out_line(path, 6));
}

// Holds the scan at the opens of the files below a folder that it is told to watch: a
// fanotify permission event per open, answered once the test's action for that file ran.
struct held_opens {
  unique_fd fan;
  std::map<ino_t, std::function<void()>> actions;
  held_opens() : fan(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC)) {}
  bool hold(const std::string& path, std::function<void()> action) {
    struct stat st {};
    if (!fan.valid() || stat(path.c_str(), &st) != 0) return false;
    actions[st.st_ino] = std::move(action);
    return fanotify_mark(fan.fd, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) == 0;
  }
  // Answers the opens until every action ran once.
  void serve() {
    size_t ran = 0;
    alignas(fanotify_event_metadata) char buffer[4096];
    while (ran < actions.size()) {
      const ssize_t got = read(fan.fd, buffer, sizeof buffer);
      if (got <= 0) return;
      const auto* e = reinterpret_cast<const fanotify_event_metadata*>(buffer);
      for (ssize_t left = got; FAN_EVENT_OK(e, left); e = FAN_EVENT_NEXT(e, left)) {
        struct stat st {};
        if (fstat(e->fd, &st) == 0 && actions.count(st.st_ino) != 0) {
          actions[st.st_ino]();
          ++ran;
        }
        const fanotify_response allow{.fd = e->fd, .response = FAN_ALLOW};
        (void)write(fan.fd, &allow, sizeof allow);
        close(e->fd);
      }
    }
  }
};

// The folder's names in the order the listing gives them.
strings listing_order(const std::string& folder) {
  strings names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_type == DT_REG) names.emplace_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

// On whole-second times again: a due file rewritten to a refused content while the scan is
// held at the open of the file before it, read and refused, then rewritten to a valid one of
// the same size and modification time while the scan is held at the file after it, all in one
// second: the valid one deploys at a later scan.
TEST_F(Poll, RefusedThenValidWithinOneWholeSecondDeploys) {
  const std::string image = whole_seconds_image(box);
  if (image.empty()) GTEST_SKIP() << "needs root and mkfs.ext3 (e2fsprogs) to make an image";
  box.add_node("10.0.0.1");
  const std::string result = box.log + "/seconds";
  const int status = zul_test::in_mount_namespace([&] {
    if (!mount_drop_dir(box, image)) return zul_test::CANNOT_MOUNT;
    for (const char* name : {"a", "b", "c"})
      box.drop(name, description(7, std::string(FAR_FUTURE) + "nodes: [x@10.0.0.1]\n"));
    const strings order = listing_order(box.where.drop_dir);
    if (order.size() != 3) return 1;
    const std::string before = box.where.drop_dir + order[0];
    const std::string path = box.where.drop_dir + order[1];
    const std::string after = box.where.drop_dir + order[2];
    const std::string refused = description(5, "dir: /etc\n");
    const std::string valid = description(5, "dir: etc1\n");
    const std::string stamp = box.log + "/stamp";
    zul_test::write_file(stamp, "");
    // Gives true when X and Y share their change time and the clock that stamps files
    // still lagged it when the scan had read X.
    auto attempt = [&](std::string& seen) {
      zul_test::write_file(path, description(5));
      zul_test::set_age(path, 60);
      struct stat old {};
      stat(path.c_str(), &old);
      const timespec times[2] = {{0, UTIME_OMIT}, old.st_mtim};
      struct stat x {};
      struct stat y {};
      bool lagged = false;
      held_opens held;
      const bool holding = held.hold(before, [&] {
        // The first tick of a second: the precise clock is in it, the coarse one not yet.
        timespec precise{}, coarse{};
        do {
          clock_gettime(CLOCK_REALTIME, &precise);
          clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
        } while (coarse.tv_sec >= precise.tv_sec || precise.tv_nsec > 1000000);
        // A change stamped with the precise clock elsewhere (its times were looked at) moves
        // the floor of every later stamp past the coarse clock.
        struct stat ignored {};
        stat(stamp.c_str(), &ignored);
        zul_test::write_file(stamp, "x");
        zul_test::write_file(path, refused);
        utimensat(AT_FDCWD, path.c_str(), times, 0);
        stat(path.c_str(), &x);
      }) && held.hold(after, [&] {
        timespec coarse{};
        clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
        lagged = coarse.tv_sec < x.st_ctim.tv_sec;
        zul_test::write_file(path, valid);
        utimensat(AT_FDCWD, path.c_str(), times, 0);
        stat(path.c_str(), &y);
      });
      if (!holding) return false;
      std::thread server([&] { held.serve(); });
      poll_memory m;
      const std::string refusal = zul_test::capture([&] { check_files(box.where, m); }).err;
      server.join();
      held.fan.reset();
      std::string started;
      for (int scan = 0; scan < 3; ++scan) {
        started += zul_test::capture([&] {
                     check_files(box.where, m);
                     zul_test::wait_children();
                   }).out;
      }
      const bool refusal_said =
          refusal.find("refused: dir \"/etc\" is absolute") != std::string::npos;
      seen += std::string(refusal_said ? "refused" : "not refused") + ", " +
              (started == start_message(5) ? "deployed" : "missed") + "\n";
      return x.st_ctim.tv_sec == y.st_ctim.tv_sec && y.st_ctim.tv_nsec == 0 && lagged;
    };
    // Rounds until one comes where the change time stood ahead of the coarse clock.
    std::string seen;
    bool ahead = false;
    for (int round = 0; round < 20 && !ahead; ++round) ahead = attempt(seen);
    zul_test::write_file(result, seen + (ahead ? "" : "never ahead\n"));
    return 0;
  });
  if (status == zul_test::CANNOT_MOUNT) GTEST_SKIP() << "cannot loop-mount an image here";
  ASSERT_EQ(status, 0);
  const std::string text = slurp(result).value_or("");
  EXPECT_EQ(text.find("missed"), std::string::npos) << text;
  EXPECT_EQ(text.find("not refused"), std::string::npos) << text;
  if (text.ends_with("never ahead\n")) GTEST_SKIP() << "no change time stood ahead of the clock";
}

// An inventory that cannot be written after the pushes: the launch alone is tried again, the
// pause doubling from 10 s up to 10 min, the error reported once; then one launch.
TEST_F(Poll, InventoryFailingIsTriedAgainWithoutThePushes) {
  box.add_node("10.0.0.1");
  const std::string path = box.drop("a", description(4));
  const std::string inventory = box.where.inventory_dir + "exp_4.hosts";
  sandbox::make_dir(inventory, 0755);  // renaming onto it fails
  std::vector<int64_t> pauses;
  output seen;
  for (int round = 0; round < 8; ++round) {
    const output o = scan();
    // Counted from the scan's end, near the failed write: the first round's push may make the
    // scan itself take a second or more on a loaded machine.
    const int64_t after = host_clock_ms();
    seen.out += o.out;
    seen.err += o.err;
    // The service's wait wakes for the retry.
    const int64_t at = last.retry_at;
    pauses.push_back((at - after + 500) / 1000);
    // Its time has not come: nothing is tried, and the wake-up stays.
    EXPECT_EQ(scan().err, "");
    EXPECT_LE(std::abs(last.retry_at - at), 50);
    ASSERT_TRUE(retry_of(memory.files["a"])) << o.err;
    memory.files["a"].later->retry->next = 0;  // as if the pause were over
  }
  EXPECT_EQ(pauses, (std::vector<int64_t>{10, 20, 40, 80, 160, 320, 600, 600}));
  EXPECT_EQ(seen.err, "zul-launcher: " + path + " (exp 4): cannot write the inventory " +
                          inventory +
                          ": Is a directory; the playbook is not launched, and it is tried "
                          "again in 10 s, without the pushes\n");
  EXPECT_EQ(launched_groups(), strings{});

  fs::remove(inventory);
  const output last = scan();
  EXPECT_EQ(seen.out + last.out, start_message(4));
  EXPECT_EQ(last.err, launch_line(path, 4));
  EXPECT_FALSE(present("a"));
  EXPECT_EQ(box.calls_of("ssh").size(), 1u);
  EXPECT_EQ(launched_groups(), strings{"exp_4"});
  EXPECT_EQ(slurp(inventory), "[exp_4]\n10.0.0.1 ansible_user=pi\n");
}

// A file changed while its launch waits for a retry is a new experiment, deployed at once.
TEST_F(Poll, ChangedFileWaitingForARetryDeploysAtOnce) {
  box.add_node("10.0.0.1");
  const std::string path = box.drop("a", description(4));
  const std::string inventory = box.where.inventory_dir + "exp_4.hosts";
  sandbox::make_dir(inventory, 0755);
  const output failed = scan();
  ASSERT_NE(last.retry_at, 0) << failed.err;
  fs::remove(inventory);
  box.drop("a", description(4, "\n"));
  const output changed = scan();
  EXPECT_EQ(failed.out + changed.out, start_message(4) + start_message(4));
  // Its push finds the node's exp_4 from the first deployment, as any redeployment does.
  EXPECT_TRUE(zul_test::untimed(changed.err).ends_with(launch_line(path, 4, 1, 1))) << changed.err;
  EXPECT_EQ(last.retry_at, 0);
  EXPECT_EQ(box.calls_of("ssh").size(), 2u);
  EXPECT_EQ(launched_groups(), strings{"exp_4"});
}

// A date line six hours ahead in UTC: far ahead twelve hours west of it, past twelve hours
// east of it.
std::string date_six_hours_ahead() {
  const time_t ahead = std::time(nullptr) + time_t{6} * 3600;
  std::tm utc{};
  gmtime_r(&ahead, &utc);
  char date[32];
  std::strftime(date, sizeof date, "date: %Y-%m-%dT%H:%M\n", &utc);
  return date;
}

// The due test is made at every scan from the date's fields: a zone changed between two
// scans moves it, without the file changing.
TEST_F(Poll, DueTestFollowsAChangeOfZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  box.add_node("10.0.0.1");
  box.drop("z", description(8, date_six_hours_ahead()));
  setenv("TZ", "ZUL12", 1);
  tzset();
  EXPECT_EQ(scan().out, "");
  EXPECT_TRUE(present("z"));
  setenv("TZ", "ZUL-12", 1);
  tzset();
  EXPECT_EQ(scan().out, start_message(8));
  EXPECT_FALSE(present("z"));
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The next start skips the exact time of files that cannot come first: it gives what the
// soonest start after now among all the waiting ones gives, in zones far east and west,
// with files just past (due, held by a host fact), a day apart and years ahead.
TEST(NextStart, TheSoonestAfterNowInAnyZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  const time_t now = std::time(nullptr);
  const auto key_at = [](time_t t) {
    std::tm utc{};
    gmtime_r(&t, &utc);
    return due_key{.year = static_cast<int16_t>(utc.tm_year),
                   .mon = static_cast<uint8_t>(utc.tm_mon),
                   .mday = static_cast<uint8_t>(utc.tm_mday),
                   .hour = static_cast<uint8_t>(utc.tm_hour),
                   .min = static_cast<uint8_t>(utc.tm_min)};
  };
  constexpr int64_t h = 3600;
  constexpr int64_t day = 24 * h;
  const std::vector<std::vector<int64_t>> folders = {
      {-30 * h, -h, h, 25 * h, 27 * h, 60 * h, 1000 * day},
      {-600, 600},
      {-30 * h},
      {1000 * day, 1000 * day, 1001 * day, 999 * day + h},
      {40 * h, 14 * h, 14 * h + 60, 90 * h},
  };
  for (const char* zone : {"UTC0", "ZUL12", "ZUL-14", "ZUL3ZULD,M3.5.0,M10.5.0"}) {
    setenv("TZ", zone, 1);
    tzset();
    for (const std::vector<int64_t>& offsets : folders) {
      poll_memory memory;
      time_t expected = 0;
      for (size_t i = 0; i < offsets.size(); ++i) {
        seen_file& seen = memory.files["f" + std::to_string(i)];
        seen.state = file_state::waiting;
        seen.due = key_at(now + offsets[i]);
        const time_t at = start_of(seen.due);
        if (at > now && (expected == 0 || at < expected)) expected = at;
      }
      memory.files["refused"].due = key_at(now + 60);
      memory.files["refused"].state = file_state::refused;
      EXPECT_EQ(next_start(memory, now), expected) << zone << ", " << offsets.size() << " files";
    }
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Some file systems give no type in their listings: such entries are looked at with lstat,
// regular files are taken, links still are not. A real one: ext2 without its filetype
// feature, mounted in a mount namespace of a child of its own.
TEST_F(Poll, EntriesWithoutTypeAreTakenWhenRegular) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting an image needs root";
  const std::string image = box.root + "/untyped.img";
  const std::string mkfs =
      "truncate -s 2M '" + image + "' && mkfs.ext2 -q -O ^filetype '" + image + "' 2>/dev/null";
  if (std::system(mkfs.c_str()) != 0) GTEST_SKIP() << "mkfs.ext2 (e2fsprogs) is not installed";
  box.add_node("10.0.0.1");
  const std::string result = box.log + "/untyped";
  const int status = zul_test::in_mount_namespace([&] {
    const std::string mnt = "mount -o loop '" + image + "' '" + box.where.drop_dir + "'";
    if (std::system(mnt.c_str()) != 0) return zul_test::CANNOT_MOUNT;
    zul_test::write_file(box.where.drop_dir + "typed-not", description(9));
    zul_test::set_age(box.where.drop_dir + "typed-not", 60);
    symlink((box.where.drop_dir + "typed-not").c_str(), (box.where.drop_dir + "link").c_str());
    struct dirent* e;
    DIR* d = opendir(box.where.drop_dir.c_str());
    bool untyped = true;
    while (d && (e = readdir(d))) untyped = untyped && e->d_type == DT_UNKNOWN;
    if (d) closedir(d);
    poll_memory m;
    output seen = zul_test::capture([&] {
      check_files(box.where, m);
      zul_test::wait_children();
    });
    const bool taken = !fs::exists(box.where.drop_dir + "typed-not");
    const bool link_kept = fs::is_symlink(box.where.drop_dir + "link");
    zul_test::write_file(result, std::string(untyped ? "untyped " : "typed ") +
                                     (taken ? "taken " : "left ") +
                                     (link_kept ? "link" : "nolink"));
    return 0;
  });
  if (status == zul_test::CANNOT_MOUNT) GTEST_SKIP() << "cannot loop-mount an image here";
  ASSERT_EQ(status, 0);
  EXPECT_EQ(slurp(result), "untyped taken link");
  EXPECT_EQ(launched_groups(), strings{"exp_9"});
}

}  // namespace

namespace {

// The host's zone changed under a running service (an operator's timedatectl): with TZ
// unset, the zone file is bound over /etc/localtime in a mount namespace of a child.
TEST_F(Poll, DueTestFollowsTheHostsZoneFile) {
  if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  const std::string west = "/usr/share/zoneinfo/Etc/GMT+12",
                    east = "/usr/share/zoneinfo/Etc/GMT-12";
  if (!fs::exists(west) || !fs::exists(east) || !fs::exists("/etc/localtime"))
    GTEST_SKIP() << "tzdata is not installed";
  box.add_node("10.0.0.1");
  box.drop("z", description(8, date_six_hours_ahead()));
  const std::string result = box.log + "/zones";
  const int status = zul_test::in_mount_namespace([&] {
    unsetenv("TZ");
    if (mount(west.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) != 0)
      return zul_test::CANNOT_MOUNT;
    tzset();
    const std::string first = scan().out;
    if (umount("/etc/localtime") != 0 ||
        mount(east.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) != 0)
      return zul_test::CANNOT_MOUNT;
    const std::string second = scan().out;
    zul_test::write_file(result, "[" + first + "][" + second + "]");
    return 0;
  });
  if (status == zul_test::CANNOT_MOUNT) GTEST_SKIP() << "cannot bind a zone file here";
  ASSERT_EQ(status, 0);
  EXPECT_EQ(slurp(result), "[][" + start_message(8) + "]");
  EXPECT_FALSE(present("z"));
}

}  // namespace

namespace {

// One rule for the service and zul-check: the real-time clock to the nanosecond against the
// modification time; whole seconds would take a file modified at 10.9 s as settled at 12.1 s.
TEST(Settling, AgeInNanosecondsFromZeroUpToTheSettleTime) {
  const long long settle = int64_t{SETTLE_SECONDS} * 1000000000;
  const struct {
    const char* name;
    long long age_ns;
    bool settling;
  } rows[] = {
      {"just written", 0, true},
      {"10.9 s looked at 12.1 s", 1200000000, SETTLE_SECONDS > 1},
      {"one nanosecond short", settle - 1, true},
      {"exactly the settle time", settle, false},
      {"in the future", -1, false},
  };
  const timespec mtime{.tv_sec = 10, .tv_nsec = 900000000};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const long long now_ns = 10900000000LL + row.age_ns;
    const timespec now{.tv_sec = static_cast<time_t>(now_ns / 1000000000),
                       .tv_nsec = static_cast<long>(now_ns % 1000000000)};
    EXPECT_EQ(still_settling(mtime, now), row.settling);
  }
}

}  // namespace

namespace {

// A due description of experiment id with one sensor on each of the addresses.
std::string pooled_description(int id, const strings& addresses) {
  std::string nodes;
  for (const std::string& a : addresses) nodes += (nodes.empty() ? "" : ", ") + ("t@" + a);
  return "exp_id: " + std::to_string(id) +
         "\nname: Greenhouse\ndate: 2019-05-20T14:30\ntime: 00:10\narch: x86\ndir: exp42\n"
         "nodes: [" +
         nodes + "]\n";
}

// The experiments in the order their start messages came: the pool's order.
std::vector<int> started_order(const std::string& out) {
  std::vector<int> ids;
  const std::string mark = "Starting deployment of \"[";
  for (size_t at = 0; (at = out.find(mark, at)) != std::string::npos; at += mark.size())
    ids.push_back(std::stoi(out.substr(at + mark.size())));
  return ids;
}

}  // namespace

// Three files due in one scan: their pushes share one limit, start in order of file then
// table order, and each file launches once its own pushes have ended, while a slow push of
// another still runs.
TEST_F(Poll, DueFilesPushInOnePoolAndEachLaunchesAfterItsOwnPushes) {
  box.where.push_parallel = 4;
  const std::map<int, strings> nodes = {{1, {"10.0.1.1", "10.0.1.2", "10.0.1.3"}},
                                        {2, {"10.0.2.1", "10.0.2.2", "10.0.2.3"}},
                                        {3, {"10.0.3.1"}}};
  for (const auto& [id, addresses] : nodes) {
    for (const std::string& a : addresses) box.add_node(a);
    box.drop("f" + std::to_string(id), pooled_description(id, addresses));
  }
  // Each push logs its start and end; the one to 10.0.3.1 is slow, and at its end tells
  // whether the other two had launched (their inventories are written just before).
  const std::string inventory = box.where.inventory_dir + "exp_";
  wrap_program(box, "ssh",
               "addr=; for w; do case $w in pi@*) addr=${w#pi@};; esac; done\n"
               "id=${addr#10.0.}; id=${id%%.*}\n"
               "echo \"start $addr $(date +%s%N)\" >> \"$ZUL_TEST_LOG/pushes\"\n"
               "if [ \"$addr\" = 10.0.3.1 ]; then sleep 1.5; else sleep 0.3; fi\n",
               "if [ -e '" + inventory +
                   "'$id.hosts ]; then : > \"$ZUL_TEST_LOG/early\"; fi\n"
                   "if [ \"$addr\" = 10.0.3.1 ] && [ -e '" +
                   inventory + "1.hosts' ] && [ -e '" + inventory +
                   "2.hosts' ]; then : > \"$ZUL_TEST_LOG/others-launched\"; fi\n"
                   "echo \"end $addr $(date +%s%N)\" >> \"$ZUL_TEST_LOG/pushes\"\n");

  const output first = scan();
  EXPECT_EQ(launched_groups(), (strings{"exp_1", "exp_2", "exp_3"})) << first.err;
  EXPECT_TRUE(fs::is_empty(box.where.drop_dir));
  EXPECT_FALSE(slurp(box.log + "/early")) << "an inventory came before its pushes had ended";
  EXPECT_TRUE(slurp(box.log + "/others-launched")) << "a launch waited for other pushes";

  // The pool's order, and the first four started before any ended.
  strings order;
  for (int id : started_order(first.out))
    order.insert(order.end(), nodes.at(id).begin(), nodes.at(id).end());
  ASSERT_EQ(order.size(), 7u) << first.out;
  std::vector<std::pair<long long, std::string>> starts, ends;
  std::istringstream log(slurp(box.log + "/pushes").value_or(""));
  for (std::string kind, addr; log >> kind >> addr;) {
    long long at = 0;
    log >> at;
    (kind == "start" ? starts : ends).emplace_back(at, addr);
  }
  ASSERT_EQ(starts.size(), 7u);
  ASSERT_EQ(ends.size(), 7u);
  std::sort(starts.begin(), starts.end());
  const long long first_end = std::min_element(ends.begin(), ends.end())->first;
  strings before;
  for (const auto& [at, addr] : starts) {
    if (at < first_end) before.push_back(addr);
  }
  std::sort(before.begin(), before.end());
  strings expected(order.begin(), order.begin() + 4);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(before, expected) << "not the first four in order, or not four at once";
}

// Two files of one exp_id share their folders on a node: their pushes to it run in turn.
// Files of two numbers push to one node side by side.
TEST(PollPool, PushesToOneNodeRunInTurnOnlyForOneExperimentNumber) {
  struct row {
    int second_id;
    bool overlap;
  };
  // Another exp_id on the node is refused at first sight: its pushes never start.
  for (const row r : {row{7, false}, row{8, false}}) {
    sandbox box;
    poll_memory memory;
    box.add_node("10.0.0.1");
    box.drop("a", pooled_description(7, {"10.0.0.1"}));
    box.drop("b", pooled_description(r.second_id, {"10.0.0.1"}));
    wrap_program(
        box, "ssh",
        "if ! mkdir \"$ZUL_TEST_LOG/busy\" 2>/dev/null; then : > \"$ZUL_TEST_LOG/raced\"; fi\n"
        "sleep 0.5\n",
        "rmdir \"$ZUL_TEST_LOG/busy\" 2>/dev/null\n");
    const output got = zul_test::capture([&] {
      check_files(box.where, memory);
      zul_test::wait_children();
    });
    EXPECT_EQ(slurp(box.log + "/raced").has_value(), r.overlap) << r.second_id << got.err;
    EXPECT_EQ(box.calls_of("ansible-playbook").size(), r.second_id == 7 ? 2u : 1u);
    EXPECT_EQ(got.err.find("b (exp 8): refused: 1 of its nodes (10.0.0.1) is held by exp 7 (") !=
                  std::string::npos,
              r.second_id == 8)
        << got.err;
  }
}
