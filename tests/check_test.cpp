// zul-check: the dump, the schedule lines, problems, warnings, exit status and the queue view.
#include "check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check_json.h"
#include "exp/record.h"
#include "runs/ledger.h"
#include "site.h"
#include "support/capture.h"
#include "support/sandbox.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

struct check_run {
  int status;
  std::string out;
  std::string err;
};

// The host's state stays out of these views: an inventory folder that exists, and the
// experiments' folders without a binary.
site checked_site() {
  site where;
  where.inventory_dir = fs::temp_directory_path().string() + "/";
  const fs::path root = fs::temp_directory_path() / ("zul-check-files-" + std::to_string(getpid()));
  for (const char* dir : {"exp42", "d"}) fs::create_directories(root / dir);
  where.files_root = root.string() + "/";
  return where;
}

check_run run_check(const std::vector<std::string>& paths, time_t now,
                    const site& where = checked_site()) {
  int status = -1;
  const zul_test::output seen = zul_test::capture([&] {
    status = view_paths(paths, now, stdout, stderr, where);
    std::fflush(stdout);  // the streams are the caller's to flush, as zul-check's exit does
  });
  return {status, seen.out, seen.err};
}

void set_age(const std::string& path, time_t now, int seconds) {
  const timespec when[2] = {{now - seconds, 0}, {now - seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), when, 0), 0) << path;
}

// A file written a minute ago by the host's clock: settled, whatever time a view is for.
void write_settled(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  set_age(path, std::time(nullptr), 60);
}

// 2019-05-20 14:30 UTC, the sample's start.
constexpr time_t sample_start = 1558362600;

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    if (old) old_tz = old;
    had_tz = old != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
    dir = fs::temp_directory_path() / ("zul-check-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    fs::remove_all(dir);
    fs::remove_all(checked_site().files_root);
    if (had_tz) {
      setenv("TZ", old_tz.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string write(const std::string& name, const std::string& content) {
    fs::path p = dir / name;
    write_settled(p.string(), content);
    return p.string();
  }

  fs::path dir;
  std::string old_tz;
  bool had_tz = false;
};

std::optional<std::string> slurp_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string sample_path = ZUL_SOURCE_DIR "/tests/exp/fixtures/sample.exp";

const char* sample_dump =
    "== EXP[42] : Greenhouse ==\n"
    "2019-05-20T14:30 during 01:30 with the file sampler (arm) on the 2 nodes :\n"
    "* 192.168.1.10\n"
    "    - temperature\n"
    "    - humidity\n"
    "* 192.168.1.11\n"
    "    - light\n"
    "dir: exp42\n";

TEST_F(CheckTest, SampleDueIsCleanAndDumpedInTheRecordLayout) {
  check_run r = run_check({sample_path}, sample_start);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(sample_dump) +
                       "start: 2019-05-20 14:30:00 UTC (due)\n"
                       "duration: 5400 s (1 h 30 min)\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CheckTest, SampleInTheFutureTellsHowLongUntilItStarts) {
  check_run r = run_check({sample_path}, sample_start - (2 * 86400 + 3 * 3600 + 4 * 60 + 30));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("start: 2019-05-20 14:30:00 UTC (in 2 d 3 h)\n"), std::string::npos)
      << r.out;
}

TEST_F(CheckTest, ProblemsAndWarningsGoToStandardErrorWithTheFileName) {
  std::string path = write("bad.exp",
                           "name: x\n"
                           "date: 2019-05-20\n"
                           "dir: ../up\n"
                           "arch: arm\n"
                           "nodes: [t@10.0.0.1 ansible_connection=local, h@good.example]\n"
                           "nodes: [@]\n");
  check_run r = run_check({path}, sample_start - 86400);
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> expected = {
      // The service's sentences, then the warnings only the checker gives.
      path +
          ":3: refused: dir \"../up\" has a \"..\" component; nothing runs, and the file stays "
          "in the folder until it is changed\n",
      path +
          ":5: node address \"10.0.0.1 ansible_connection=local\" is not a host name or IP "
          "address; that node is left out of the push and the inventory, the others deploy\n",
      path + ":2: warning: date read only up to '2019-05-20'; starts 2019-05-20 00:00 UTC\n",
      path + ": warning: no time; the duration is 0 s\n",
      path + ": warning: no exp_id; the experiment is number 0\n",
      path + ":4: nothing to build: arch is \"arm\", \"../up\" holds no readable out.bin",
      path + ":6: warning: list element \"@\" has no sensor name",
  };
  for (const std::string& e : expected)
    EXPECT_NE(r.err.find(e), std::string::npos) << e << "\n" << r.err;
  EXPECT_EQ(r.out.find("duration: 0 s (0 s)\n") != std::string::npos, true) << r.out;
}

// A node whose last operations failed, as the service's ledger says, is named with its line
// in the file; a node whose last operation succeeded, or whose failure was the host's, is not.
TEST_F(CheckTest, NodeThatFailedItsLastOperationsIsNamed) {
  site where = checked_site();
  where.state_dir = (dir / "state").string() + "/";
  fs::create_directories(dir / "state" / "nodes");
  const int64_t now = std::time(nullptr);
  const auto entry = [&](const std::string& node, int failures, const std::string& reason) {
    ledger_entry e;
    e.node = node;
    e.failures = failures;
    e.klass = failures > 0 ? node_class::hung : node_class::ok;
    e.last_failure = now - 7200;
    e.last_success = failures > 0 ? 0 : now;
    e.reason = reason;
    e.operation = "push";
    e.touched = now;
    std::ofstream((dir / "state" / "nodes" / ledger_name(node)).string()) << ledger_text(e);
  };
  entry("10.0.0.7", 3, "no end after 30 s, ended");
  entry("fe80::1", 1, "exit status 1: mkdir: cannot create directory");
  entry("10.0.0.8", 0, "");
  const std::string path =
      write("n.exp",
            "exp_id: 4\nname: n\ndate: 2019-05-20T14:30\ntime: 00:10\n"
            "file: f\narch: x86\ndir: d\n"
            "nodes: [t@10.0.0.8, t@10.0.0.7]\nnodes: [t@FE80::0:1, t@10.0.0.7]\n");
  const check_run r = run_check({path}, sample_start - 86400, where);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find(path + ":8: warning: node 10.0.0.7 failed its last 3 operations (last: push, "
                        "no end after 30 s, ended, 2 h ago)\n"),
      std::string::npos)
      << r.err;
  EXPECT_NE(
      r.err.find(path + ":9: warning: node fe80::1 failed its last operation (last: push, exit "
                        "status 1: mkdir: cannot create directory, 2 h ago)\n"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("10.0.0.8"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("10.0.0.7", r.err.find("10.0.0.7") + 1), std::string::npos)
      << "one warning per node: " << r.err;
}

TEST_F(CheckTest, DateWarnings) {
  struct row {
    const char* date_line;
    const char* warning;
  } rows[] = {
      {"date: 2019-02-31T10:00\n", "warning: date \"2019-02-31T10:00\" is 2019-03-03 10:00 UTC\n"},
      {"date: 2019-05-20T14:60\n",
       "warning: date \"2019-05-20T14:60\" is 2019-05-20 14:06 UTC; \"0\" after the minute "
       "ignored"},
      {"date: 2019-05-20T14:30:59\n",
       "warning: date \"2019-05-20T14:30:59\" is 2019-05-20 14:30 UTC; \":59\" after the minute"},
  };
  for (const row& c : rows) {
    std::string path = write("d.exp", std::string("exp_id: 1\ntime: 1:00\n") + c.date_line);
    check_run r = run_check({path}, sample_start);
    EXPECT_EQ(r.status, 1) << c.date_line;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("(due)"), std::string::npos) << r.out;
  }
}

// The slips a scheduler makes that the service reads "successfully" as something else: each
// is named with the line its value stands on, and the sample itself says nothing.
TEST_F(CheckTest, SlipsAreNamedWithTheirLine) {
  const std::string sample = *slurp_file(sample_path);
  const time_t seven_years = time_t{7} * 36525 * 864;
  struct row {
    const char* replaced;  // a line of the sample, or nullptr
    const char* by;        // its replacement
    const char* appended;  // a line after the sample's eight
    time_t later;          // how long after the sample's start zul-check runs
    int line;
    std::string words;  // the message after "FILE:LINE: ", "" for none
  } rows[] = {
      {nullptr, nullptr, "", 0, 0, ""},
      {"time: 01:30", "time: 90", "", 0, 4,
       "warning: time \"90\" is read as 3 d 18 h; write HH:MM"},
      {"time: 01:30", "time: 1h30", "", 0, 4, "warning: time \"1h30\" is read as 1 h; write HH:MM"},
      // A key given twice: the line whose value counts.
      {nullptr, nullptr, "time: 2 hours\n", 0, 9,
       "warning: time \"2 hours\" is read as 2 h; write HH:MM"},
      {"nodes: [temperature@192.168.1.10,", "nodes: temperature@192.168.1.10,", "", 0, 8,
       "warning: nodes list does not begin with '[' after the colon and one space, so its first "
       "element is read as \"emperature@192.168.1.10\"; write nodes: [SENSOR@ADDRESS, ...]"},
      {"arch: arm", "arch: ARM", "", 0, 6,
       "warning: arch \"ARM\" never builds: only arch arm is built"},
      {nullptr, nullptr, "", seven_years, 3,
       "warning: its start, 2019-05-20 14:30 UTC, passed 7 y ago: it deploys at the next "
       "scan"},
      {"date: 2019-05-20T14:30", "date: 0999-01-01T00:00", "", 0, 3,
       "warning: its start, 0999-01-01 00:00 UTC, passed 1020 y 4 mo ago: it deploys at the next "
       "scan"},
      // Not a warning: the file deploys now.
      {"date: 2019-05-20T14:30", "date: 15/01/2027 09:00", "", 0, 3,
       "no readable date: due at once, it deploys now"},
      // The service builds and launches it all the same, and the playbook finds no out.bin.
      {"dir: exp42", "dir: nosuchdir", "", 0, 7,
       "warning: dir \"nosuchdir\" below the files root " + checked_site().files_root +
           " is not a folder: No such file or directory; when it is due, its build fails and "
           "the playbook starts without out.bin"},
      {"dir: exp42", "dir: exp42/x", "", 0, 7,
       "warning: dir \"exp42/x\" below the files root " + checked_site().files_root +
           " is not a folder: No such file or directory; when it is due, its build fails and "
           "the playbook starts without out.bin"},
      // Without a source nothing runs until out.bin is there: no build to fail, no warning.
      {"file: sampler\narch: arm\ndir: exp42", "arch: arm\ndir: nosuchdir", "", 0, 5,
       "nothing to build: arch is \"arm\", \"nosuchdir\" holds no readable out.bin and no file "
       "is given; when it is due, nothing runs until out.bin is there, and the file stays"},
      {"arch: arm", "arch: x86", "dir: d/f\n", 0, 9,
       "warning: dir \"d/f\" below the files root " + checked_site().files_root +
           " is not a folder: Not a directory; when it is due, the playbook starts without "
           "out.bin"},
  };
  std::ofstream(checked_site().files_root + "d/f") << "a file, not a folder\n";
  for (const row& c : rows) {
    std::string text = sample;
    if (c.replaced) text.replace(text.find(c.replaced), std::string(c.replaced).size(), c.by);
    const std::string path = write("slip.exp", text + c.appended);
    SCOPED_TRACE(text + c.appended);
    check_run r = run_check({path}, sample_start + c.later);
    if (c.words.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, path + ":" + std::to_string(c.line) + ": " + c.words + "\n");
  }
}

// Past the notes kept, the rest are counted, in the singular for one.
TEST_F(CheckTest, PassedOverItemsBeyondTheNotesKeptAreCounted) {
  const std::string sample = *slurp_file(sample_path);
  for (const auto& [extra, words] : {std::pair<int, const char*>{1, "1 more passed-over item"},
                                     std::pair<int, const char*>{2, "2 more passed-over items"}}) {
    std::string text = sample;
    for (int i = 0; i < MAX_IGNORED + extra; ++i) text += "key" + std::to_string(i) + ": x\n";
    const std::string path = write("many.exp", text);
    const check_run r = run_check({path}, sample_start);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(path + ": warning: " + words + "; ignored\n"), std::string::npos) << r.err;
  }
}

TEST_F(CheckTest, UnreadableDatesAreProblemsAndShowNoStartTime) {
  struct row {
    const char* date_line;
    const char* err;  // after the path
    const char* start;
  } rows[] = {
      {"", ": no readable date: due at once, it deploys now\n",
       "start: at the next scan, no date being readable (due)\n"},
      {"date: soon\n", ":4: no readable date: due at once, it deploys now\n",
       "start: at the next scan, no date being readable (due)\n"},
      {"date: +2019-05-20T14:30\n", ":4: no readable date: due at once, it deploys now\n",
       "start: at the next scan, no date being readable (due)\n"},
      // Only a year: not due, so the file does not deploy now, and its odd start shows.
      {"date: 2030/01/15\n",
       ":4: date \"2030/01/15\" gives no day, being read only up to '2030'; starts 2029-12-31 "
       "00:00 UTC\n",
       "start: 2029-12-31 00:00:00 UTC (in "},
  };
  for (const row& c : rows) {
    const std::string path =
        write("d.exp", std::string("exp_id: 1\ntime: 1:00\ndir: d\n") + c.date_line);
    check_run r = run_check({path}, sample_start);
    EXPECT_EQ(r.status, 1) << c.date_line;
    EXPECT_EQ(r.err, path + c.err);
    EXPECT_NE(r.out.find(c.start), std::string::npos) << r.out;
  }
}

// The file and folder views as one document, parsed back: the same verdicts, reports with
// their codes and lines, and nothing a terminal could act on.
TEST_F(CheckTest, JsonOfAFileAndAFolderParsesBack) {
  std::string text = *slurp_file(sample_path);
  text.replace(text.find("time: 01:30"), 11, "time: 90");
  text.replace(text.find("name: Greenhouse"), 16,
               "name: Gew\xc3\xa4"
               "chshaus\x1b[2J");
  const std::string slip = write("slip.exp", text);
  const std::string q = (dir / "q").string();
  fs::create_directories(q);
  write_settled(q + "/a.exp", *slurp_file(sample_path));
  write_settled(q + "/b.exp", *slurp_file(sample_path));  // the same nodes at the same time
  const std::string missing = (dir / "missing.exp").string();
  int status = -1;
  const zul_test::output seen = zul_test::capture([&] {
    status = view_paths_json({slip, q, missing}, sample_start, stdout, checked_site());
  });
  EXPECT_EQ(status, 2);
  EXPECT_EQ(seen.err, "");
  for (const char c : seen.out)
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "raw byte " << int(c);
  const nlohmann::json doc = nlohmann::json::parse(seen.out);
  EXPECT_EQ(doc["format"], 1);
  EXPECT_EQ(doc["checked_at"], "2019-05-20T14:30:00Z");
  EXPECT_EQ(doc["status"], 2);
  ASSERT_EQ(doc["paths"].size(), 3u);

  const nlohmann::json& file = doc["paths"][0];
  EXPECT_EQ(file["view"], "file");
  EXPECT_EQ(file["path"], slip);
  EXPECT_TRUE(file["error"].is_null());
  EXPECT_EQ(file["record"]["name"],
            "Gew\xc3\xa4"
            "chshaus\x1b[2J");
  EXPECT_NE(seen.out.find("Gew\\u00e4chshaus\\u001b[2J"), std::string::npos);
  EXPECT_EQ(file["record"]["nodes"][1]["address"], "192.168.1.11");
  EXPECT_EQ(file["record"]["nodes"][1]["line"], 8);
  EXPECT_EQ(file["start"], "2019-05-20T14:30:00Z");
  EXPECT_EQ(file["duration"], 324000);
  EXPECT_EQ(file["verdict"], "deploys");
  ASSERT_EQ(file["reports"].size(), 1u) << file["reports"].dump();
  EXPECT_EQ(file["reports"][0]["code"], "time-format");
  EXPECT_EQ(file["reports"][0]["kind"], "warning");
  EXPECT_EQ(file["reports"][0]["line"], 4);
  EXPECT_EQ(file["reports"][0]["text"], "time \"90\" is read as 3 d 18 h; write HH:MM");

  const nlohmann::json& folder = doc["paths"][1];
  EXPECT_EQ(folder["view"], "folder");
  EXPECT_EQ(folder["files"].size(), 2u);
  EXPECT_EQ(folder["queue"], (nlohmann::json{q + "/a.exp", q + "/b.exp"}));
  ASSERT_EQ(folder["overlaps"].size(), 1u);
  EXPECT_EQ(folder["overlaps"][0]["start"], "2019-05-20T14:30:00Z");
  EXPECT_EQ(folder["overlaps"][0]["end"], "2019-05-20T16:00:00Z");
  EXPECT_EQ(folder["shared_exp_ids"][0]["exp_id"], 42);
  EXPECT_EQ(folder["files"][0]["verdict"], "deploys");

  EXPECT_EQ(doc["paths"][2]["error"],
            "Error while opening the file " + missing + ": No such file or directory; skipped");
}

TEST_F(CheckTest, UnreadableFileIsReportedAndTheOthersStillChecked) {
  std::string missing = (dir / "missing.exp").string();
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  check_run r = run_check({missing, sample_path, fifo, sample_path}, sample_start);
  EXPECT_EQ(r.status, 2);
  // The service's sentence for a file it cannot read.
  EXPECT_EQ(r.err, "Error while opening the file " + missing +
                       ": No such file or directory; skipped\n" + "Error while opening the file " +
                       fifo + ": not a regular file; skipped\n");
  const std::string one = std::string(sample_dump) +
                          "start: 2019-05-20 14:30:00 UTC (due)\nduration: 5400 s (1 h 30 min)\n";
  EXPECT_EQ(r.out, one + "\n" + one);
}

TEST_F(CheckTest, RealExecutableExitStatuses) {
  const std::string check = ZUL_CHECK;
  // Not yet due: what the host's inventory folder is like does not count.
  std::string later = *slurp_file(sample_path);
  later.replace(later.find("2019-05-20"), 10, "2999-05-20");
  const std::string future = write("future.exp", later);
  std::string clean = "TZ=UTC " + check + " --files-root " + checked_site().files_root + " " +
                      future + " >/dev/null 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(clean.c_str())), 0);
  std::string none = check + " 2>/dev/null";
  EXPECT_EQ(WEXITSTATUS(std::system(none.c_str())), 2);
}

TEST_F(CheckTest, QueueViewOrdersReportsRefusalsOverlapsAndSharedIds) {
  const std::string q = (dir / "q").string();
  fs::create_directories(q + "/sub");
  auto drop = [&](const std::string& name, const std::string& content) {
    write_settled(q + "/" + name, content);
  };
  // Starts 10:00 for an hour; holds n1.
  drop("b.exp",
       "exp_id: 1\nname: first\ndate: 2030-01-01T10:00\ntime: 01:00\ndir: d\n"
       "nodes: [t@n1, h@n2]\n");
  // Starts 10:30 on n1 too: overlaps b.exp, which came first and refuses it; same exp_id as
  // c.exp, which no file refuses.
  drop(".a.exp",
       "exp_id: 2\nname: second\ndate: 2030-01-01T10:30\ntime: 00:10\ndir: d\n"
       "nodes: [t@n1]\n");
  drop("c.exp",
       "exp_id: 2\nname: third\ndate: 2030-01-02T10:00\ntime: 00:10\ndir: d\n"
       "nodes: [t@n1]\n");
  // Refused (no dir), and on n1 at the same time: no overlap reported for it.
  drop("r.exp",
       "exp_id: 3\nname: refused\ndate: 2030-01-01T10:00\ntime: 01:00\n"
       "nodes: [t@n1]\n");
  drop("sub/ignored.exp", "exp_id: 9\n");
  ASSERT_EQ(symlink((q + "/b.exp").c_str(), (q + "/link.exp").c_str()), 0);
  // A name that a terminal would act on is shown escaped.
  drop("e\x1b[31m.exp", "exp_id: 4\nname: escape\ndate: 2031-01-01T00:00\ntime: 00:01\ndir: d\n");

  check_run r = run_check({q}, 1893456000);  // 2030-01-01 00:00 UTC
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> lines = {
      "2030-01-01 10:00 UTC  exp 1  \"first\"  2 nodes  1 h  \"" + q + "/b.exp\"",
      "2030-01-01 10:00 UTC  exp 3  \"refused\"  1 node  1 h  refused  \"" + q + "/r.exp\"",
      "2030-01-01 10:30 UTC  exp 2  \"second\"  1 node  10 min  refused  \"" + q + "/.a.exp\"",
      "2030-01-02 10:00 UTC  exp 2  \"third\"  1 node  10 min  \"" + q + "/c.exp\"",
      "2031-01-01 00:00 UTC  exp 4  \"escape\"  0 nodes  1 min  \"" + q + "/e\\x1b[31m.exp\"",
      "overlap: \"" + q + "/b.exp\" (exp 1), \"" + q +
          "/.a.exp\" (exp 2) on 1 node: \"n1\" from 2030-01-01 10:00 UTC to 2030-01-01 11:00 UTC",
  };
  std::string expected;
  for (const std::string& line : lines) expected += line + "\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_NE(r.err.find(q + "/r.exp: refused: dir is missing"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(q + "/.a.exp: refused: 1 of its nodes (n1) is held by exp 1 (" + q +
                       "/b.exp) from 10:00 to 11:02 (guard included); "
                       "nothing runs, and the file stays until it or the other changes\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("ignored.exp"), std::string::npos);
  EXPECT_EQ(r.err.find("link.exp"), std::string::npos);
}

// A due file deploys at the next scan: it holds its nodes from now, and its exp_id counts.
TEST_F(CheckTest, QueueViewCountsDueFilesFromNow) {
  const std::string q = (dir / "due").string();
  fs::create_directories(q);
  write_settled(
      q + "/a.exp",
      "exp_id: 5\nname: late\ndate: 2019-05-20T14:30\ntime: 01:00\ndir: d\nnodes: [t@n1]\n");
  write_settled(
      q + "/b.exp",
      "exp_id: 5\nname: soon\ndate: 2030-01-01T00:30\ntime: 00:10\ndir: d\nnodes: [t@n1]\n");
  check_run r = run_check({q}, 1893456000);  // 2030-01-01 00:00 UTC
  EXPECT_EQ(r.status, 1);
  const std::string a = "\"" + q + "/a.exp\"", b = "\"" + q + "/b.exp\"";
  EXPECT_NE(r.out.find("due now  exp 5  \"late\"  1 node  1 h  " + a + "\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("overlap: " + a + " (exp 5), " + b +
                       " (exp 5) on 1 node: \"n1\" from 2030-01-01 00:00 UTC to 2030-01-01 "
                       "01:00 UTC\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("shared exp_id 5: " + a + " " + b + "\n"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// zul-check takes its verdict from the service's plan: a due experiment on a host whose
// inventory folder is missing would not run, and the queue says so.
TEST_F(CheckTest, HostFactsComeFromTheServicePlan) {
  site where = checked_site();
  where.inventory_dir = (dir / "no-such-folder").string() + "/";
  check_run r = run_check({sample_path}, sample_start, where);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, sample_path + ": cannot write into the inventory folder " + where.inventory_dir +
                       ": No such file or directory; nothing runs, and the experiment starts at "
                       "the first scan that finds the folder writable\n");
  // Not due yet: the folder is looked at when it falls due, not before.
  check_run later = run_check({sample_path}, sample_start - 60, where);
  EXPECT_EQ(later.status, 0);
  EXPECT_EQ(later.err, "");
}

// The service starts a file without a date, with an unreadable one or a past one at its next
// scan, and leaves a file that was just written for a later one.
TEST_F(CheckTest, QueueViewShowsDueAndSettlingFilesInPlaceOfTheirStart) {
  const std::string q = (dir / "when").string();
  fs::create_directories(q);
  const time_t now = std::time(nullptr);
  const struct {
    const char* name;
    const char* date_line;
    int age;
    const char* shown;
  } rows[] = {
      {"none.exp", "", 60, "due now"},
      {"soon.exp", "date: soon\n", 60, "due now"},
      {"past.exp", "date: 2019-05-20T14:30\n", 60, "due now"},
      {"later.exp", "date: 2999-01-01T10:00\n", 60, "2999-01-01 10:00 UTC"},
      {"fresh.exp", "date: 2999-01-01T10:00\n", 0, "settling, 2999-01-01 10:00 UTC"},
      {"fresh-due.exp", "", 1, "settling, due now"},
      {"c1\xc2\x9b.exp", "date: 2999-01-02T10:00\n", 60, "2999-01-02 10:00 UTC"},
  };
  for (const auto& row : rows) {
    const std::string path = q + "/" + row.name;
    std::ofstream(path) << "exp_id: 1\nname: n\ntime: 00:10\ndir: d\n" << row.date_line;
    set_age(path, now, row.age);
  }
  // A file settles SETTLE_SECONDS after its change by the host's clock, to the nanosecond: the
  // young files are aged from that clock just before the view, which is taken again if a busy
  // machine let them settle meanwhile.
  check_run r{};
  for (int attempt = 0; attempt < 10; ++attempt) {
    timespec before{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &before), 0);
    int oldest = 0;
    for (const auto& row : rows) {
      if (row.age >= SETTLE_SECONDS) continue;
      const timespec when[2] = {{before.tv_sec - row.age, before.tv_nsec},
                                {before.tv_sec - row.age, before.tv_nsec}};
      ASSERT_EQ(utimensat(AT_FDCWD, (q + "/" + row.name).c_str(), when, 0), 0);
      oldest = std::max(oldest, row.age);
    }
    r = run_check({q}, now);
    timespec after{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &after), 0);
    const int64_t took =
        (int64_t{after.tv_sec} - before.tv_sec) * 1000000000 + after.tv_nsec - before.tv_nsec;
    if (took < int64_t{SETTLE_SECONDS - oldest} * 1000000000) break;
  }
  for (const auto& row : rows) {
    std::string name = shown(q + "/" + row.name);
    if (name.front() != '"') name = '"' + name + '"';
    const std::string line =
        std::string(row.shown) + "  exp 1  \"n\"  0 nodes  10 min  " + name + "\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
  EXPECT_EQ(r.out.find("1899"), std::string::npos) << r.out;
}

// On each node the windows chain into one group while each starts before the latest end so
// far; the same group on several nodes is one line.
TEST_F(CheckTest, QueueViewGroupsOverlapsPerNodeAndMergesThemAcrossNodes) {
  const std::string q = (dir / "groups").string();
  fs::create_directories(q);
  const struct {
    const char* name;
    const char* date;
    const char* time;
    const char* nodes;
  } files[] = {
      {"a.exp", "2030-01-01T10:00", "01:00", "t@n1, t@n2, t@n3, t@n4, t@n5"},
      {"b.exp", "2030-01-01T10:30", "01:00", "t@n5, t@n4, t@n3, t@n2, t@n1"},
      {"c.exp", "2030-01-01T11:15", "01:00", "t@n1"},        // meets b only, joins a's run
      {"d.exp", "2030-01-01T11:30", "00:30", "t@n2"},        // starts as b ends: apart
      {"e.exp", "2030-01-02T10:00", "01:00", "t@n6, h@n6"},  // one node, twice named
      {"f.exp", "2030-01-02T10:59", "00:01", "t@n6"},
      {"g.exp", "2030-01-02T10:00", "00:00", "t@n6"},  // no window: holds nothing
  };
  int id = 1;
  for (const auto& f : files) {
    std::ofstream(q + "/" + f.name) << "exp_id: " << id++ << "\nname: x\ndir: d\ndate: " << f.date
                                    << "\ntime: " << f.time << "\nnodes: [" << f.nodes << "]\n";
  }
  check_run r = run_check({q}, 1893456000);  // 2030-01-01 00:00 UTC
  EXPECT_EQ(r.status, 1);
  const std::string overlaps = r.out.substr(r.out.find("overlap:"));
  EXPECT_EQ(overlaps,
            "overlap: \"" + q + "/a.exp\" (exp 1), \"" + q +
                "/b.exp\" (exp 2) on 4 nodes: \"n2\", \"n3\", \"n4\" and 1 more from 2030-01-01 "
                "10:00 UTC to 2030-01-01 11:30 UTC\n"
                "overlap: \"" +
                q + "/a.exp\" (exp 1), \"" + q + "/b.exp\" (exp 2), \"" + q +
                "/c.exp\" (exp 3) on 1 node: \"n1\" from 2030-01-01 10:00 UTC to 2030-01-01 12:15 "
                "UTC\n"
                "overlap: \"" +
                q + "/e.exp\" (exp 5), \"" + q +
                "/f.exp\" (exp 6) on 1 node: \"n6\" from 2030-01-02 10:00 UTC to 2030-01-02 11:00 "
                "UTC\n");
}

// Addresses that the pushes take for one host are one node here too, shown as each file
// writes it; a name that looks like a verdict stays a name.
TEST_F(CheckTest, QueueViewKeysNodesAsPushesDoAndQuotesNames) {
  const std::string q = (dir / "keys").string();
  fs::create_directories(q);
  write_settled(q + "/a.exp",
                "exp_id: 1\nname: x\ndir: d\ndate: 2030-01-01T10:00\ntime: 01:00\n"
                "nodes: [t@Node1.lab, h@node1.lab.]\n");
  // Of the same exp_id: the overlap is shown, and no file refuses the other.
  write_settled(q + "/ok  refused",
                "exp_id: 1\nname: y\ndir: d\ndate: 2030-01-01T10:30\ntime: 01:00\n"
                "nodes: [t@node1.LAB]\n");
  check_run r = run_check({q}, 1893456000);  // 2030-01-01 00:00 UTC
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.out.find("2030-01-01 10:30 UTC  exp 1  \"y\"  1 node  1 h  \"" + q + "/ok  refused\"\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("overlap: \"" + q + "/a.exp\" (exp 1), \"" + q +
                       "/ok  refused\" (exp 1) on 1 node: \"Node1.lab\" (also \"node1.lab.\", "
                       "\"node1.LAB\") from 2030-01-01 10:00 UTC to 2030-01-01 11:30 UTC\n"),
            std::string::npos)
      << r.out;
}

// Files named one by one are decided against each other as the service would: the one that
// came first keeps its node, whatever the order of the arguments; a run recorded in the state
// folder holds its nodes too, and a file of its exp_id is not tested against it.
TEST_F(CheckTest, FilesNamedAreDecidedAgainstEachOtherAndTheRuns) {
  const std::string q = (dir / "named").string();
  fs::create_directories(q);
  write_settled(q + "/a.exp",
                "exp_id: 1\nname: a\ndir: d\ndate: 2030-01-01T10:00\ntime: 01:00\n"
                "nodes: [t@n1, t@n2]\n");
  // Its change time a clock tick later: it came second.
  usleep(20000);
  write_settled(q + "/b.exp",
                "exp_id: 2\nname: b\ndir: d\ndate: 2030-01-01T09:30\ntime: 01:00\n"
                "nodes: [t@n1]\n");
  write_settled(q + "/c.exp",
                "exp_id: 7\nname: c\ndir: d\ndate: 2030-01-01T12:00\ntime: 00:10\n"
                "nodes: [t@n9]\n");
  write_settled(q + "/d.exp",
                "exp_id: 3\nname: d\ndir: d\ndate: 2030-01-01T12:00\ntime: 00:10\n"
                "nodes: [t@n9]\n");
  site where = checked_site();
  where.state_dir = (dir / "state").string() + "/";
  const std::string run = where.state_dir + "runs/20300101T115500Z-exp_7";
  fs::create_directories(run);
  zul_test::write_file(run + "/record",
                       "format=1\nexp_id=7\nrun=20300101T115500Z-exp_7\n"
                       "announced=2030-01-01T11:55:00Z\nseconds=600\nnode=n9\n"
                       "launched=2030-01-01T11:56:00Z\nstate=launched\n");
  const std::string b_refused = q + "/b.exp: refused: 1 of its nodes (n1) is held by exp 1 (" + q +
                                "/a.exp) from 10:00 to 11:02 (guard included)";
  const std::string d_refused = q +
                                "/d.exp: refused: 1 of its nodes (n9) is held by exp 7 (run "
                                "20300101T115500Z-exp_7) from 11:55 to 12:08 (guard included)";
  for (const auto& order : {std::vector<std::string>{q + "/a.exp", q + "/b.exp"},
                            std::vector<std::string>{q + "/b.exp", q + "/a.exp"}}) {
    check_run r = run_check(order, 1893456000, where);  // 2030-01-01 00:00 UTC
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(b_refused), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("a.exp: refused"), std::string::npos) << r.err;
  }
  // Alone, b has its node.
  EXPECT_EQ(run_check({q + "/b.exp"}, 1893456000, where).err.find("refused"), std::string::npos);
  check_run runs = run_check({q + "/c.exp", q + "/d.exp"}, 1893456000, where);
  EXPECT_NE(runs.err.find(d_refused), std::string::npos) << runs.err;
  EXPECT_EQ(runs.err.find("c.exp: refused"), std::string::npos) << runs.err;
  // The folder's view says the same.
  check_run folder = run_check({q}, 1893456000, where);
  EXPECT_NE(folder.err.find(b_refused), std::string::npos) << folder.err;
  EXPECT_NE(folder.err.find(d_refused), std::string::npos) << folder.err;
  // In the service's drop folder its first sights decide: it read b first.
  struct stat drop {
  }, a{}, b{};
  ASSERT_EQ(stat(q.c_str(), &drop), 0);
  ASSERT_EQ(stat((q + "/a.exp").c_str(), &a), 0);
  ASSERT_EQ(stat((q + "/b.exp").c_str(), &b), 0);
  const auto key = [](const struct stat& st) {
    return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
           std::to_string(st.st_size) + " " +
           std::to_string(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec) + " 1";
  };
  zul_test::write_file(where.state_dir + "service",
                       "format=1\ndrop_dir=" + q + "/\ndrop_dev=" + std::to_string(drop.st_dev) +
                           "\ndrop_ino=" + std::to_string(drop.st_ino) + "\n");
  zul_test::write_file(where.state_dir + "reported",
                       "format=1\nfirst_seen=" + key(a) + " 200\nfirst_seen=" + key(b) + " 100\n");
  for (const std::vector<std::string>& paths :
       {std::vector<std::string>{q}, std::vector<std::string>{q + "/a.exp", q + "/b.exp"}}) {
    check_run kept = run_check(paths, 1893456000, where);
    EXPECT_NE(kept.err.find(q + "/a.exp: refused: 1 of its nodes (n1) is held by exp 2 (" + q +
                            "/b.exp) from 09:30 to 10:32 (guard included)"),
              std::string::npos)
        << kept.err;
  }
}

TEST_F(CheckTest, WarnsOfClampedExpIdsAndRepeatedClockTimes) {
  const struct {
    const char* zone;
    const char* lines;
    const char* warning;  // after "FILE:", nullptr: no warning about these
  } rows[] = {
      {"UTC", "exp_id: 99999999999\n",
       "4: warning: exp_id is outside the 32-bit range and read as 2147483647; another such file "
       "would share its inventory\n"},
      {"UTC", "exp_id: -2147483649\n",
       "4: warning: exp_id is outside the 32-bit range and read as -2147483648; another such "
       "file would share its inventory\n"},
      {"UTC", "exp_id: 2147483647\n", nullptr},
      {"Europe/Paris", "exp_id: 1\ndate: 2030-10-27T02:30\n",
       "5: warning: date \"2030-10-27T02:30\" occurs twice, as the clock is set back; the service "
       "takes the later, 2030-10-27 02:30 CET (UTC+0100), not 2030-10-27 02:30 CEST "
       "(UTC+0200)\n"},
      {"Europe/Paris", "exp_id: 1\ndate: 2030-10-27T02\n",
       "5: warning: date \"2030-10-27T02\" occurs twice"},
      {"Australia/Lord_Howe", "exp_id: 1\ndate: 2030-04-07T01:45\n",
       "5: warning: date \"2030-04-07T01:45\" occurs twice, as the clock is set back; the service "
       "takes the later, 2030-04-07 01:45 +1030 (UTC+1030), not 2030-04-07 01:45 +11 "
       "(UTC+1100)\n"},
      {"Europe/Paris", "exp_id: 1\ndate: 2030-10-27T03:00\n", nullptr},
      {"Europe/Paris", "exp_id: 1\ndate: 2030-03-31T02:30\n", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.zone) + " " + row.lines);
    setenv("TZ", row.zone, 1);
    tzset();
    const std::string path =
        write("w.exp", std::string("name: n\ntime: 1:00\ndir: d\n") + row.lines);
    check_run r = run_check({path}, sample_start);
    if (row.warning) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(path + ":" + row.warning), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("32-bit"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("occurs twice"), std::string::npos) << r.err;
    }
  }
}

// A name, a sensor or an address holding escape sequences must not reach the terminal.
TEST_F(CheckTest, DumpEscapesEveryValueAndLeavesUtf8AsItIs) {
  const std::string path = write("esc.exp",
                                 "exp_id: 3\nname: N\x1b[31mRED\x1b]0;t\a Stra\xc3\x9f"
                                 "e\n"
                                 "date: 2030-01-01T10:00\ntime: 1:00\ndir: d\xc2\x9b\n"
                                 "nodes: [s\x1b[2J@n\xc2\x85x, \\\"q\"@n2]\n");
  check_run r = run_check({path}, sample_start);
  EXPECT_EQ(r.out,
            "== EXP[3] : N\\x1b[31mRED\\x1b]0;t\\x07 Stra\xc3\x9f"
            "e ==\n"
            "2030-01-01T10:00 during 1:00 with the file (none) ((none)) on the 2 nodes :\n"
            "* n\\xc2\\x85x\n"
            "    - s\\x1b[2J\n"
            "* n2\n"
            "    - \\\"q\"\n"
            "dir: d\\xc2\\x9b\n"
            "start: 2030-01-01 10:00:00 UTC (in 10 y 7 mo)\n"
            "duration: 3600 s (1 h)\n");
  EXPECT_NE(r.err.find(path + ":5: refused: dir \"d\\xc2\\x9b\" holds a control character"),
            std::string::npos)
      << r.err;
}

}  // namespace

namespace {

// A dir that reaches outside the files root through a link below it is refused, as the
// service would refuse it when due, against the files root zul-check is given.
TEST_F(CheckTest, LinksOutOfTheGivenFilesRootAreReported) {
  const std::string root = (dir / "files").string();
  fs::create_directories(root);
  fs::create_symlink("/", root + "/lnk");
  const std::string path = write("l.exp",
                                 "exp_id: 3\nname: l\ndate: 2019-05-20T14:30\ntime: 1:00\n"
                                 "dir: lnk/x\nnodes: [t@n1]\n");
  site where = checked_site();
  where.files_root = root + "/";
  check_run r = run_check({path}, sample_start, where);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(path + ":5: dir \"lnk/x\" leads outside the files root " + root +
                       "/; nothing runs while it does, and the file stays\n"),
            std::string::npos)
      << r.err;
  // The real program, with the option.
  const std::string cmd = std::string(ZUL_CHECK) + " --files-root '" + root + "' '" + path +
                          "' 2>&1 >/dev/null | grep -q 'leads outside the files root'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// What another user cannot see of the host is the same for every due file: said once per run
// of zul-check, over files and folders alike, while each file's own findings stay.
TEST_F(CheckTest, WhatANonRootCheckCannotCheckIsSaidOncePerRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to check as another user";
  const std::string q = (dir / "q").string();
  fs::create_directories(q);
  const std::string sample = *slurp_file(sample_path);
  write("q/a.exp", sample);
  write("q/b.exp", sample);
  const std::string single = write("single.exp", sample);
  const site where = checked_site();
  FILE* err = std::tmpfile();
  FILE* out = std::tmpfile();
  const int status = zul_test::run_unprivileged([&] {
    if (view_paths({q, single}, sample_start, out, err, where) != 0) std::fflush(err);
  });
  ASSERT_EQ(zul_test::exit_status(status), 0);
  const std::string said = zul_test::drained(err);
  const std::string unchecked = "could not check the inventory folder " + where.inventory_dir;
  size_t count = 0;
  for (size_t at = said.find(unchecked); at != std::string::npos; at = said.find(unchecked, at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << said;
  // At the first due file, which is the folder's: it comes first on the command line.
  const size_t line = said.rfind('\n', said.find(unchecked)) + 1;
  EXPECT_EQ(said.compare(line, q.size() + 1, q + "/"), 0) << said;
  EXPECT_EQ(zul_test::drained(out).find("no experiment waiting"), std::string::npos);
}

// An empty folder says so, on standard output, and is no finding.
TEST_F(CheckTest, EmptyFolderSaysNoExperimentWaits) {
  const std::string q = (dir / "empty").string();
  fs::create_directories(q);
  const check_run r = run_check({q}, sample_start);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "no experiment waiting\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
