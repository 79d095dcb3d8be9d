// Tests of the drop-folder poller: which entries a scan takes, what it removes, what it reports
// once.
#include "poll.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using zul_test::output;
using zul_test::sandbox;
using zul_test::slurp;
using strings = std::vector<std::string>;

using zul_test::description;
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

  // One scan, waiting for its background launches; its output.
  output scan() {
    int rc = -1;
    output seen = zul_test::capture([&] {
      rc = check_files(box.where, memory);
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
  box.drop("a", description(1));
  box.drop(".hidden", description(2));
  box.drop("later", description(3, "date: 2999-01-01T00:00\n"));

  const output first = scan();
  const std::string a = launch_line(box.where.drop_dir + "a", 1);
  const std::string hidden = launch_line(box.where.drop_dir + ".hidden", 2);
  EXPECT_TRUE(first.err == a + hidden || first.err == hidden + a) << first.err;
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
  EXPECT_EQ(third.err, launch_line(path, 1));
  EXPECT_EQ(third.out, start_message(1));
  EXPECT_FALSE(present("a"));
  EXPECT_EQ(launched_groups(), strings{"exp_1"});
}

TEST_F(Poll, VanishedFolderGivesTheError) {
  fs::remove(box.where.drop_dir);
  EXPECT_EQ(check_files(box.where, memory), ENOENT);
}

// Mode bits stop nothing for root: these cases scan in a child that dropped its privileges.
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
  EXPECT_EQ(slurp(err_path), "zul-launcher: Error while opening the file " + secret +
                                 ": Permission denied; skipped\n" + launch_line(good, 2));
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
  EXPECT_EQ(service_lines(slurp(err_path).value_or("")),
            launch_line(path, 5) + line + failed + launch_line(path, 5, 1, 1) + line);
  EXPECT_TRUE(present("stuck"));
  EXPECT_EQ(launched_groups(), (strings{"exp_5", "exp_5"}));
}

TEST_F(Poll, TenLaunchesLeaveNoChildBehind) {
  box.add_node("10.0.0.1");
  for (int id = 1; id <= 10; ++id) box.drop("f" + std::to_string(id), description(id));
  zul_test::capture([&] { EXPECT_EQ(check_files(box.where, memory), 0); });
  // Every launch has ended, none is collected yet: the next scan must do it.
  zul_test::wait_children_end();
  EXPECT_EQ(box.calls_of("ansible-playbook").size(), 10u);
  zul_test::capture([&] { EXPECT_EQ(check_files(box.where, memory), 0); });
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
  output first = zul_test::capture([&] { EXPECT_EQ(check_files(box.where, memory), 0); });
  EXPECT_EQ(first.err, launch_line(path, 1));
  EXPECT_EQ(memory.launches.size(), 1u);
  zul_test::wait_children_end();  // ended, not yet collected
  const output second = zul_test::capture([&] { EXPECT_EQ(check_files(box.where, memory), 0); });
  const std::string ended = "zul-launcher: " + path +
                            " (exp 1): the playbook of \"Greenhouse\" ended with status 2 after ";
  EXPECT_EQ(second.err.rfind(ended, 0), 0u) << second.err;
  EXPECT_EQ(second.err.substr(second.err.size() - 3), " s\n");
  EXPECT_TRUE(memory.launches.empty());
  const output third = zul_test::capture([&] { EXPECT_EQ(check_files(box.where, memory), 0); });
  EXPECT_EQ(third.err, "");
}

}  // namespace
