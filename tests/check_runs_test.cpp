// Tests of zul-check --runs and --run over run folders written as the service writes them.
#include "check_runs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fd.h"
#include "options.h"
#include "runs/read.h"
#include "runs/record.h"
#include "support/sandbox.h"

namespace {

using nlohmann::json;
using zul_test::output;

const char* const ODD_NAME =
    "Green\nhouse \xc3\xa9t\xc3\xa9\x1b[2J";  // a line feed, non-ASCII and an escape sequence

// Fixture that gives a test its own state folder with an empty runs/ in it and a clock zone of
// UTC. A test fills runs/ through make_run or make_fixture, calls a view through views(), which
// catches both streams and the exit status, and compares the text or the parsed JSON. The expected
// texts spell out "UTC", so they depend on the zone that SetUp sets.
struct RunsView : ::testing::Test {
  zul_test::sandbox box;
  // Built from box, so it must stay declared after it: members are initialised in the order of
  // their declaration. Paths are joined by plain concatenation here and in the tests, hence the
  // slash at the end.
  std::string runs = box.where.state_dir + "runs/";
  std::string old_tz;
  // Kept apart from old_tz because a TZ that is set but empty is not the same as one that is
  // unset, and TearDown has to put back the right one.
  bool had_tz = false;

  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) {
      had_tz = true;
      // Copied before setenv below, which may change or release the text that getenv's pointer
      // leads to.
      old_tz = tz;
    }
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ at once; TearDown does the same after it restores the
    // old one.
    tzset();
    zul_test::sandbox::make_dir(box.where.state_dir, 0755);
    zul_test::sandbox::make_dir(runs, 0755);
  }
  void TearDown() override {
    if (had_tz) {
      setenv("TZ", old_tz.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // A run folder with the files given, each written as the service and the keeper write them.
  void make_run(const std::string& name, const kv_fields* record, const kv_fields* end = nullptr) {
    // A null record leaves a folder with a description alone, the state of a run whose record is
    // not written yet; a null end means no end file. The ASSERTs here leave only make_run, so the
    // calling test goes on after a failure.
    zul_test::sandbox::make_dir(runs + name, 0755);
    // write_whole takes the open folder and a bare file name, so the folder is opened first;
    // unique_fd closes it when make_run returns.
    unique_fd dir(::open((runs + name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    // 0600, unlike the record and the end file at 0644: the test with another user shows that the
    // views work without reading the description.
    ASSERT_EQ(write_whole(dir.fd, "description", "exp_id: 1\n", 0600), 0);
    if (record) {
      ASSERT_EQ(write_whole(dir.fd, "record", kv_text(*record), 0644), 0);
    }
    if (end) {
      ASSERT_EQ(write_whole(dir.fd, "end", kv_text(*end), 0644), 0);
    }
  }

  // Takes a list of pairs and not a map, since the order counts and a key may come more than once:
  // "node" stands twice in the first record of make_fixture, "freed" three times in a cancelled
  // one.
  static kv_fields fields(std::vector<std::pair<std::string, std::string>> items) {
    kv_fields f;
    f.items = std::move(items);
    return f;
  }

  // Three runs and what is not one: an ended run with a failed push and an odd name, a later
  // run of the same experiment whose playbook ended while no service ran, a stop, a damaged
  // record, a folder still without its record, a foreign file and a link.
  void make_fixture() {
    const kv_fields ended = fields({{"run", "20270115T080000Z-exp_42"},
                                    {"exp_id", "42"},
                                    {"name", ODD_NAME},
                                    {"file", "green.exp"},
                                    {"drop_dir", "/var/spool/zul/toflash/"},
                                    {"start", "2027-01-15T08:00:00Z"},
                                    {"announced", "2027-01-15T08:00:00Z"},
                                    {"lateness_s", "0.012"},
                                    {"seconds", "5400"},
                                    {"build", "ok"},
                                    {"node", "10.0.0.1"},
                                    {"node", "10.0.0.2"},
                                    {"left_out", "bad..address\tnode address is not valid"},
                                    {"failed_push", "10.0.0.2\ttimed out after 30 s"},
                                    {"launched", "2027-01-15T08:00:03Z"},
                                    {"state", "ended"},
                                    {"ended", "2027-01-15T09:30:03Z"},
                                    {"exit_status", "0"},
                                    {"duration_s", "5400.250"}});
    make_run("20270115T080000Z-exp_42", &ended);
    // Sparse on purpose: no start and no lateness, which the text shows as "-", an empty build,
    // which JSON gives as null, and a left_out of "2" without a tab, which is read as a count and
    // not as an address.
    const kv_fields running = fields({{"run", "20270115T080000Z-exp_42-2"},
                                      {"exp_id", "42"},
                                      {"name", "Again"},
                                      {"file", "again.exp"},
                                      {"announced", "2027-01-15T08:00:00Z"},
                                      {"build", ""},
                                      {"node", "10.0.0.3"},
                                      {"left_out", "2"},
                                      {"launched", "2027-01-15T08:00:02Z"},
                                      {"state", "launched"}});
    // Goes into the end file, not the record, whose state stays "launched". The views must join
    // the two to show an ended run, here by signal 9 after 597.5 s, which is 9 min 57 s in the
    // list.
    const kv_fields end =
        fields({{"ended", "2027-01-15T08:10:00Z"}, {"signal", "9"}, {"duration_s", "597.500"}});
    make_run("20270115T080000Z-exp_42-2", &running, &end);
    // Has no "run" field, yet the views are expected to show 20270116T090000Z-exp_7, so that name
    // has to come from the folder.
    const kv_fields stopped = fields({{"exp_id", "7"},
                                      {"name", "Dawn"},
                                      {"announced", "2027-01-16T09:00:00Z"},
                                      {"state", "stopped"}});
    make_run("20270116T090000Z-exp_7", &stopped);
    make_run("20270114T000000Z-exp_42", nullptr);
    // Cut in the middle of "state=ended" and without a last line feed, as a record whose writing
    // broke off. It belongs to exp 42 as well, so looking up 42 also has to get past a damaged
    // older run.
    zul_test::write_file(runs + "20270114T000000Z-exp_42/record", "format=1\nstate=ende");
    // Without a record this folder is passed over in silence: it is neither listed nor among the
    // three things reported as skipped.
    make_run("20270113T000000Z-exp_5", nullptr);
    zul_test::write_file(runs + "notes.txt", "x");
    // The link leads to a good run folder, so it is being a link that gets it skipped, not what it
    // points to.
    ASSERT_EQ(symlink((runs + "20270116T090000Z-exp_7").c_str(),
                      (runs + "20270112T000000Z-exp_6").c_str()),
              0);
  }

  // capture hands back only what was written, so the exit status leaves through the reference.
  // Callers start it at -1, a value none of the tests expects.
  output views(const std::function<int()>& body, int& status) {
    return zul_test::capture([&] { status = body(); });
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Only text closed by a line feed counts as a line: "a\nb" gives just "a". A last line that
  // lacks its line feed therefore shows up as a wrong number of lines.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

void expect_printable(const std::string& text) {
  // Lets through the line feed and the bytes 0x20 to 0x7e. A byte from 0x80 up fails either way:
  // where char is signed it is negative and below 0x20, elsewhere it is above 0x7e.
  for (const char c : text) ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);
}

// No value is an empty text: null stands for what is not known.
void expect_no_empty_text(const json& j, const std::string& where = "") {
  // Walks the whole document and builds the path of each value on the way, such as ".runs[].name",
  // so that a failure says where the empty text stands. Numbers, booleans and null pass.
  if (j.is_string()) {
    EXPECT_NE(j.get<std::string>(), "") << where;
  }
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) expect_no_empty_text(v, where + "." + k);
  }
  if (j.is_array()) {
    for (const json& v : j) expect_no_empty_text(v, where + "[]");
  }
}

TEST_F(RunsView, TextListsNewestFirstAndSkipsWhatIsNotARun) {
  make_fixture();
  int status = -1;
  const output seen = views([&] { return view_runs(box.where, false, stdout, stderr); }, status);
  // 1 and not 0, because the fixture holds three things that had to be skipped; the runs
  // themselves are still listed.
  EXPECT_EQ(status, 1);
  const std::vector<std::string> lines = lines_of(seen.out);
  // Must be an ASSERT, as the lines are indexed below. The 16th comes before the 15th, and of the
  // two runs of the same second the one with the suffix -2 is the newer.
  ASSERT_EQ(lines.size(), 3u) << seen.out;
  EXPECT_EQ(lines[0],
            "20270116T090000Z-exp_7  exp 7  \"Dawn\"  stopped  start -  late -  nodes 0, failed 0"
            "  end -  status -  ran -");
  EXPECT_EQ(lines[1],
            "20270115T080000Z-exp_42-2  exp 42  \"Again\"  ended  start -  late -"
            "  nodes 1, failed 0  end 2027-01-15 08:10 UTC  status signal 9  ran 9 min 57 s");
  EXPECT_EQ(lines[2],
            "20270115T080000Z-exp_42  exp 42  \"Green\\x0ahouse \xc3\xa9t\xc3\xa9\\x1b[2J\"  ended"
            "  start 2027-01-15 08:00 UTC  late 0.012 s  nodes 2, failed 1"
            "  end 2027-01-15 09:30 UTC  status 0  ran 1 h 30 min");
  std::vector<std::string> err = lines_of(seen.err);
  // Sorted so that the test does not depend on the order in which the skipped entries are
  // reported.
  std::sort(err.begin(), err.end());
  EXPECT_EQ(err, (std::vector<std::string>{
                     runs + "20270112T000000Z-exp_6: not a folder; skipped",
                     runs + "20270114T000000Z-exp_42: its record is damaged (cut short, or not "
                            "format 1); skipped",
                     runs + "notes.txt: not a run's folder; skipped"}));
}

TEST_F(RunsView, JsonParsesBackWithTheConventions) {
  make_fixture();
  int status = -1;
  const output seen = views([&] { return view_runs(box.where, true, stdout, stderr); }, status);
  EXPECT_EQ(status, 1);
  // With JSON the skipped entries go into the document's "skipped" list, so standard error stays
  // empty although the exit status is still 1.
  EXPECT_EQ(seen.err, "");
  expect_printable(seen.out);
  EXPECT_NE(seen.out.find("Green\\u000ahouse \\u00e9t\\u00e9\\u001b[2J"), std::string::npos);
  const json doc = json::parse(seen.out);
  expect_no_empty_text(doc);
  EXPECT_EQ(doc["format"], 1);
  EXPECT_TRUE(doc["error"].is_null());
  EXPECT_EQ(doc["skipped"].size(), 3u);
  ASSERT_EQ(doc["runs"].size(), 3u);
  // A key must be there even when its value is unknown and null, so that a reader of the JSON can
  // tell "not known" from a misspelt key.
  for (const json& r : doc["runs"]) {
    for (const char* key :
         {"run", "exp_id", "name", "file", "state", "start", "launched", "lateness_s", "build",
          "nodes", "failed_pushes", "status", "signal", "ended", "duration_s", "journal"})
      EXPECT_TRUE(r.contains(key)) << key;
  }
  const json& ended = doc["runs"][2];
  EXPECT_EQ(ended["run"], "20270115T080000Z-exp_42");
  EXPECT_EQ(ended["name"], ODD_NAME);
  EXPECT_TRUE(ended["exp_id"].is_number_integer());
  EXPECT_EQ(ended["exp_id"], 42);
  EXPECT_EQ(ended["start"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(ended["launched"], "2027-01-15T08:00:03Z");
  EXPECT_TRUE(ended["lateness_s"].is_number_float());
  EXPECT_DOUBLE_EQ(ended["lateness_s"].get<double>(), 0.012);
  // The extra parentheses are for the macro: the preprocessor would split the argument at a comma
  // that stands only within braces.
  EXPECT_EQ(ended["nodes"], (json{"10.0.0.1", "10.0.0.2"}));
  // The outer braces make a list of one object. A single pair of braces around the two pairs would
  // build the object itself, and the comparison with a list would fail.
  EXPECT_EQ(ended["failed_pushes"],
            (json{{{"address", "10.0.0.2"}, {"reason", "timed out after 30 s"}}}));
  EXPECT_TRUE(ended["status"].is_number_integer());
  EXPECT_EQ(ended["status"], 0);
  EXPECT_TRUE(ended["signal"].is_null());
  EXPECT_EQ(ended["ended"], "2027-01-15T09:30:03Z");
  EXPECT_EQ(ended["end_recorded"], true);
  EXPECT_TRUE(ended["duration_s"].is_number_float());
  EXPECT_DOUBLE_EQ(ended["duration_s"].get<double>(), 5400.25);
  // The range begins at the start, 08:00:00, not at the launch three seconds later, and ends 60 s
  // after the end: 09:30:03 becomes 09:31:03.
  EXPECT_EQ(ended["journal"],
            "journalctl -t zul-exp-42 --since '2027-01-15 08:00:00 UTC' --until '2027-01-15 "
            "09:31:03 UTC'");

  const json& unrecorded = doc["runs"][1];
  EXPECT_EQ(unrecorded["signal"], 9);
  // A playbook ended by a signal has no exit status, and the other way round: the run above has
  // status 0 and a null signal.
  EXPECT_TRUE(unrecorded["status"].is_null());
  EXPECT_TRUE(unrecorded["build"].is_null());
  // False because the end comes from the keeper's file and is not in the record yet; the ended run
  // above has it in its record and says true, and the stopped run below has no end and says null.
  EXPECT_EQ(unrecorded["end_recorded"], false);
  EXPECT_EQ(unrecorded["left_out_count"], 2);  // recorded as a count alone
  EXPECT_EQ(unrecorded["left_out"], json::array());
  EXPECT_EQ(ended["left_out_count"], 1);  // recorded with why
  EXPECT_EQ(ended["left_out"],
            (json{{{"address", "bad..address"}, {"reason", "node address is not valid"}}}));
  const json& stopped = doc["runs"][0];
  EXPECT_TRUE(stopped["ended"].is_null());
  EXPECT_TRUE(stopped["end_recorded"].is_null());
  // With no end there is no --until, and with no start --since is 09:00:00, the time of its
  // announcement.
  EXPECT_EQ(stopped["journal"], "journalctl -t zul-exp-7 --since '2027-01-16 09:00:00 UTC'");
}

// A launched run whose keeper's end the service has not recorded yet shows what that end
// says: overran at the time limit, else ended; without an end file it is still launched.
TEST_F(RunsView, KeepersEndNotYetRecordedGivesTheState) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> end;  // empty: no end file
    const char* state;
  } cases[] = {
      {"20270115T080000Z-exp_1",
       {{"ended", "2027-01-15T08:10:00Z"}, {"signal", "9"}, {"time_limit", "1"}},
       "overran"},
      {"20270115T080000Z-exp_2",
       {{"ended", "2027-01-15T08:10:00Z"}, {"exit_status", "0"}},
       "ended"},
      {"20270115T080000Z-exp_3", {}, "launched"},
  };
  for (const auto& c : cases) {
    // The 21 skips "20270115T080000Z-exp_", leaving the digits of the exp_id: 8 for the date, 1
    // for the T, 6 for the time, 1 for the Z and 5 for "-exp_". A case named differently needs
    // another offset.
    const kv_fields record = fields({{"exp_id", c.name + 21}, {"state", "launched"}});
    const kv_fields end = fields(c.end);
    // A case with no end pairs gets no end file at all, which is not the same as an empty one.
    make_run(c.name, &record, c.end.empty() ? nullptr : &end);
  }
  int status = -1;
  const output seen = views([&] { return view_runs(box.where, true, stdout, stderr); }, status);
  ASSERT_EQ(status, 0) << seen.err;
  const json doc = json::parse(seen.out);
  for (const auto& c : cases) {
    // Found by name, since the cases stand in another order than newest first. The ASSERT after it
    // guards the use of the iterator.
    const auto it = std::find_if(doc["runs"].begin(), doc["runs"].end(),
                                 [&](const json& r) { return r["run"] == c.name; });
    ASSERT_NE(it, doc["runs"].end()) << c.name;
    EXPECT_EQ((*it)["state"], c.state) << c.name;
  }
  const output text = views([&] { return view_runs(box.where, false, stdout, stderr); }, status);
  EXPECT_NE(text.out.find("exp 1  (no name)  overran  "), std::string::npos) << text.out;
}

// A damaged record's figures past what milliseconds hold are said in words, not as garbage.
TEST_F(RunsView, HugeFiguresAreSaidInWords) {
  // Milliseconds in 64 bits reach about 9223372036854775 s. The last case is below that, the
  // second is past it but still fits as seconds, so it is converted as it is: 9999999999999999 s
  // at 31556952 s a year are 316887385 years. The first and third are held at the largest 64-bit
  // count of seconds, 292277024626 years. The two spaces that close each expected text show that
  // no further unit follows.
  const struct {
    const char* name;
    std::string lateness;
    const char* late;
  } cases[] = {
      {"20270115T080000Z-exp_1", "99999999999999999999", "late 292277024626 y 11 mo  "},
      {"20270115T080000Z-exp_2", "-9999999999999999", "late -316887385 y  "},
      {"20270115T080000Z-exp_3", "1" + std::string(400, '0'), "late 292277024626 y 11 mo  "},
      {"20270115T080000Z-exp_4", "8999999999999999", "late 285198646 y 6 mo  "},
  };
  for (const auto& c : cases) {
    const kv_fields record =
        fields({{"exp_id", c.name + 21}, {"state", "launched"}, {"lateness_s", c.lateness}});
    make_run(c.name, &record);
  }
  int status = -1;
  const output text = views([&] { return view_runs(box.where, false, stdout, stderr); }, status);
  ASSERT_EQ(status, 0) << text.err;
  for (const auto& c : cases) EXPECT_NE(text.out.find(c.late), std::string::npos) << text.out;
}

// A decimal names the experiment's latest run that has a record; anything else a folder.
TEST_F(RunsView, OneRunByExpIdOrByName) {
  make_fixture();
  // Leading zeros do not count, so 0042 is 42, and of its two readable runs the newer one is
  // taken. Exp 5 has a folder but no record, so it is not found by number or by name. A folder
  // that is there but unusable gets its own reason instead of "no run".
  const struct {
    const char* which;
    int status;
    const char* run;  // the run shown, or the error
  } cases[] = {
      {"42", 0, "20270115T080000Z-exp_42-2"},
      {"0042", 0, "20270115T080000Z-exp_42-2"},
      {"7", 0, "20270116T090000Z-exp_7"},
      {"20270115T080000Z-exp_42", 0, "20270115T080000Z-exp_42"},
      {"99", 2, "no run of exp 99 in "},
      {"5", 2, "no run of exp 5 in "},
      {"20270113T000000Z-exp_5", 2, "no run \"20270113T000000Z-exp_5\" in "},
      {"notes.txt", 2, "no run \"notes.txt\" in "},
      {"20270112T000000Z-exp_6", 2, "20270112T000000Z-exp_6: not a folder; skipped"},
      {"20270114T000000Z-exp_42", 2, "20270114T000000Z-exp_42: its record is damaged"},
  };
  for (const auto& c : cases) {
    int status = -1;
    const output j =
        views([&] { return view_run(box.where, c.which, true, stdout, stderr); }, status);
    EXPECT_EQ(status, c.status) << c.which;
    const json doc = json::parse(j.out);
    EXPECT_EQ(doc["format"], 1);
    // The failure is told in one place only: JSON keeps a document that parses, with a null run
    // and the error in it, while the text view leaves standard output empty and writes to standard
    // error.
    if (c.status == 0) {
      EXPECT_EQ(doc["run"]["run"], c.run) << c.which;
      EXPECT_TRUE(doc["error"].is_null());
    } else {
      EXPECT_TRUE(doc["run"].is_null()) << c.which;
      EXPECT_NE(doc["error"].get<std::string>().find(c.run), std::string::npos) << doc["error"];
    }
    const output t =
        views([&] { return view_run(box.where, c.which, false, stdout, stderr); }, status);
    EXPECT_EQ(status, c.status) << c.which;
    if (c.status == 0) {
      // rfind from position 0 tests the beginning of the text alone. The line feed is needed:
      // without it, expecting ...exp_42 would also accept ...exp_42-2.
      EXPECT_EQ(t.out.rfind(std::string("run: ") + c.run + "\n", 0), 0u) << t.out;
    } else {
      EXPECT_EQ(t.out, "");
      EXPECT_NE(t.err.find(c.run), std::string::npos) << t.err;
    }
  }
}

TEST_F(RunsView, OneRunWholeNamesEachFailedPushAndItsOutput) {
  make_fixture();
  int status = -1;
  const output seen =
      views([&] { return view_run(box.where, "20270115T080000Z-exp_42", false, stdout, stderr); },
            status);
  EXPECT_EQ(status, 0);
  // Compared whole, as the order of the lines is part of the view. The running time is given
  // rounded and then exact, and the times show seconds, which the list leaves out.
  EXPECT_EQ(seen.out,
            "run: 20270115T080000Z-exp_42\n"
            "exp: exp 42  \"Green\\x0ahouse \xc3\xa9t\xc3\xa9\\x1b[2J\"\n"
            "file: \"green.exp\" in /var/spool/zul/toflash/\n"
            "state: ended\n"
            "start: 2027-01-15 08:00:00 UTC, start message 0.012 s after\n"
            "launched: 2027-01-15 08:00:03 UTC\n"
            "build: ok\n"
            "nodes: 2 pushed, 1 failed, 1 left out\n"
            "node: \"10.0.0.1\"\n"
            "node: \"10.0.0.2\"\n"
            "left out: \"bad..address\": node address is not valid\n"
            "failed push: \"10.0.0.2\": timed out after 30 s\n"
            "ended: 2027-01-15 09:30:03 UTC\n"
            "status: exit status 0\n"
            "running time: 1 h 30 min (5400.250 s)\n"
            "output: journalctl -t zul-exp-42 --since '2027-01-15 08:00:00 UTC' --until "
            "'2027-01-15 09:31:03 UTC'\n");
  // Naming one run says nothing of the damaged or foreign entries beside it, so the exit status is
  // 0 here, where the list of the same folder gives 1.
  EXPECT_EQ(seen.err, "");
}

// The tails in the run's folder, in the steps' order, or one step's as it stands; a tail
// changed by hand still reaches no terminal; a step without a tail says so.
TEST_F(RunsView, OutputShowsTheTailsKeptInTheRunsFolder) {
  const kv_fields record =
      fields({{"run", "20270115T080000Z-exp_42"}, {"exp_id", "42"}, {"state", "ended"}});
  make_run("20270115T080000Z-exp_42", &record);
  unique_fd dir(::open((runs + "20270115T080000Z-exp_42").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(dir.valid());
  // Written out of order on purpose, and push-x.log does not have the name of a step's tail, so it
  // must stay out of the output and of the list of what was kept.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"playbook.log", "PLAY RECAP ***\n"},
           {"push-012.log", "Connection refused\n"},
           {"push-003.log", "Host key verification failed.\n"},
           {"build.log", "cc: \x1b[2Jerror\n"},
           {"stop-playbook.log", "stopped\n"},
           {"push-x.log", "not a tail\n"}}) {
    ASSERT_EQ(write_whole(dir.fd, name, text, 0640), 0);
  }
  // The expected order is that of the steps: build, the pushes by number, playbook, stop-playbook.
  // Sorting by name would put playbook before push. With a step named, the tail comes without its
  // "---" heading. Status 1 means that the run kept no such tail, 2 that there is no such run.
  const struct {
    const char* which;
    const char* step;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"42", "", 0,
       "--- build.log\ncc: \\x1b[2Jerror\n--- push-003.log\nHost key verification failed.\n"
       "--- push-012.log\nConnection refused\n--- playbook.log\nPLAY RECAP ***\n"
       "--- stop-playbook.log\nstopped\n",
       ""},
      {"20270115T080000Z-exp_42", "push-012", 0, "Connection refused\n", ""},
      {"42", "push-004", 1, "",
       "run 20270115T080000Z-exp_42 kept no output of push-004 (a push's only when it failed)\n"},
      {"43", "", 2, "", "no run of exp 43"},
  };
  for (const auto& c : cases) {
    int status = -1;
    const output seen =
        views([&] { return view_run_output(box.where, c.which, c.step, stdout, stderr); }, status);
    EXPECT_EQ(status, c.status) << c.which << " " << c.step;
    EXPECT_EQ(seen.out, c.out) << c.which << " " << c.step;
    // Compares only as much of standard error as the case gives, because the message for exp 43
    // goes on after the expected words.
    EXPECT_EQ(seen.err.substr(0, c.err.size()), c.err) << c.which << " " << c.step << seen.err;
  }
  // The run's view names them, and how to see them.
  int status = -1;
  const output whole =
      views([&] { return view_run(box.where, "42", false, stdout, stderr); }, status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(
      whole.out.find("\noutput kept: build.log, push-003.log, push-012.log, playbook.log, "
                     "stop-playbook.log (zul-check --run 20270115T080000Z-exp_42 --output)\n"),
      std::string::npos)
      << whole.out;
}

// A cancelled run shows each step and each node, in text and JSON; a playbook its keeper
// ended at its limit, not yet recorded, shows as overran with the limit reached.
TEST_F(RunsView, CancelAndTimeLimitShowEachStepAndEachNode) {
  // Each "freed" holds an address, a tab and a result. The result's first words sort the nodes
  // into the counts of the view: 1 of 3 set free, 1 failed, 1 skipped. No duration_s is given, and
  // the view then shows "running time: -" rather than working it out from launched and ended.
  const kv_fields cancelled = fields({{"exp_id", "42"},
                                      {"name", "Greenhouse"},
                                      {"node", "10.0.0.1"},
                                      {"node", "10.0.0.7"},
                                      {"node", "10.0.0.8"},
                                      {"launched", "2027-01-15T08:00:02Z"},
                                      {"cancel_requested", "2027-01-15T08:10:00Z"},
                                      {"ended", "2027-01-15T08:10:12Z"},
                                      {"signal", "15"},
                                      {"cancel_playbook", "playbook ended after 12 s"},
                                      {"freed", "10.0.0.1\tset free"},
                                      {"freed", "10.0.0.7\tfailed: host key unknown"},
                                      {"freed", "10.0.0.8\tskipped: also used by run R"},
                                      {"stop_playbook", "stop playbook status 0"},
                                      {"cancelled", "2027-01-15T08:10:20Z"},
                                      {"state", "cancelled"}});
  make_run("20270115T080000Z-exp_42", &cancelled);
  // A planned duration of 0 s plus the 10 min of grace puts the limit at 600 s, which is the
  // duration in the end file below.
  const kv_fields launched = fields({{"exp_id", "43"}, {"seconds", "0"}, {"state", "launched"}});
  const kv_fields at_limit = fields({{"ended", "2027-01-15T08:10:00Z"},
                                     {"signal", "15"},
                                     {"duration_s", "600.000"},
                                     {"time_limit", "1"}});
  make_run("20270115T080000Z-exp_43", &launched, &at_limit);
  int status = -1;
  output seen =
      views([&] { return view_run(box.where, "20270115T080000Z-exp_42", false, stdout, stderr); },
            status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(seen.out.find("state: cancelled\n"), std::string::npos) << seen.out;
  // One search for the whole block, so the cancel lines must stand together, in this order,
  // between the running time and the output line.
  EXPECT_NE(seen.out.find("running time: -\n"
                          "cancel: asked 2027-01-15 08:10:00 UTC, over 2027-01-15 08:10:20 UTC\n"
                          "cancel playbook: playbook ended after 12 s\n"
                          "cancel stop playbook: stop playbook status 0\n"
                          "cancel nodes: 1 of 3 set free, 1 failed, 1 skipped\n"
                          "freed: \"10.0.0.1\": set free\n"
                          "freed: \"10.0.0.7\": failed: host key unknown\n"
                          "freed: \"10.0.0.8\": skipped: also used by run R\n"
                          "output: "),
            std::string::npos)
      << seen.out;
  seen = views([&] { return view_run(box.where, "43", false, stdout, stderr); }, status);
  EXPECT_NE(seen.out.find("state: overran\n"), std::string::npos) << seen.out;
  EXPECT_NE(seen.out.find("time limit: reached: its keeper ended the playbook at its duration "
                          "and 10 min of grace\n"),
            std::string::npos)
      << seen.out;

  // Its playbook ended, the cancel not yet over: a cancel still.
  const kv_fields cancelling = fields({{"exp_id", "44"}, {"state", "cancelling"}});
  // The same end file as for exp 43, so only the recorded state differs: "launched" gives way to
  // what the end file says, "cancelling" does not.
  make_run("20270115T080000Z-exp_44", &cancelling, &at_limit);
  seen = views([&] { return view_run(box.where, "44", false, stdout, stderr); }, status);
  EXPECT_NE(seen.out.find("state: cancelling\n"), std::string::npos) << seen.out;

  seen = views([&] { return view_runs(box.where, true, stdout, stderr); }, status);
  const json doc = json::parse(seen.out);
  ASSERT_EQ(doc["runs"].size(), 3u);
  // The three runs share one second and are listed from exp 44 down to exp 42, so index 1 is exp
  // 43 and index 2 the cancelled exp 42.
  const json& over = doc["runs"][1];
  EXPECT_EQ(over["state"], "overran");
  EXPECT_EQ(over["time_limit_reached"], true);
  // Without a cancel the object is null, while the list of freed nodes is still a list, only
  // empty.
  EXPECT_TRUE(over["cancel"].is_null());
  EXPECT_EQ(over["nodes_freed"], json::array());
  const json& c = doc["runs"][2];
  EXPECT_EQ(c["state"], "cancelled");
  EXPECT_EQ(c["time_limit_reached"], false);
  EXPECT_EQ(c["nodes_freed"],
            (json{{{"address", "10.0.0.1"}, {"result", "set free"}},
                  {{"address", "10.0.0.7"}, {"result", "failed: host key unknown"}},
                  {{"address", "10.0.0.8"}, {"result", "skipped: also used by run R"}}}));
  EXPECT_EQ(c["cancel"], (json{{"requested", "2027-01-15T08:10:00Z"},
                               {"over", "2027-01-15T08:10:20Z"},
                               {"cut_short", false},
                               {"playbook", "playbook ended after 12 s"},
                               {"stop_playbook", "stop playbook status 0"}}));
}

// A run's folder whose record is a link is not read, and the line says which of them is one.
TEST_F(RunsView, ALinkedRecordIsNamedAsSuch) {
  const kv_fields ended = fields({{"exp_id", "3"}, {"state", "ended"}});
  make_run("20270101T000000Z-exp_3", &ended);
  make_run("20270102T000000Z-exp_3", nullptr);
  // The target is a sound record of another run, so it could be read; the run is skipped just
  // because its record is reached through a link.
  ASSERT_EQ(symlink((runs + "20270101T000000Z-exp_3/record").c_str(),
                    (runs + "20270102T000000Z-exp_3/record").c_str()),
            0);
  int status = -1;
  const output seen = views([&] { return view_runs(box.where, false, stdout, stderr); }, status);
  EXPECT_EQ(seen.err, runs + "20270102T000000Z-exp_3: its record is a link; skipped\n");
  EXPECT_EQ(lines_of(seen.out).size(), 1u) << seen.out;
}

// The records are 0644 in 0755 folders: a user who is not root reads them all, without the
// description or a lock.
TEST_F(RunsView, AnyUserMayLookAndAMissingFolderHoldsNoRuns) {
  make_fixture();
  const std::string out = box.log + "/seen";
  const int status = zul_test::run_unprivileged([&] {
    FILE* f = std::fopen(out.c_str(), "w");
    // 3 lies outside the 0, 1 and 2 that the views return in these tests, so a file that cannot be
    // opened is not taken for a result of the view.
    if (!f) _exit(3);
    const int s = view_runs(box.where, true, f, stderr);
    // Closed before _exit, which does not flush stdio's buffers; the document would otherwise be
    // missing from the file that the parent reads.
    std::fclose(f);
    _exit(s);
  });
  if (zul_test::exit_status(status) == zul_test::CANNOT_DROP) GTEST_SKIP() << "cannot drop";
  EXPECT_EQ(zul_test::exit_status(status), 1);
  // If the file is missing, "{}" is parsed instead: its "runs" is null with size 0, so the test
  // fails on the count and does not throw.
  EXPECT_EQ(json::parse(zul_test::slurp(out).value_or("{}"))["runs"].size(), 3u);

  site nowhere = box.where;
  nowhere.state_dir = box.root + "/none/";
  int s = -1;
  const output seen = views([&] { return view_runs(nowhere, false, stdout, stderr); }, s);
  // No runs/ at all is not an error: status 0 and not a word on either stream.
  EXPECT_EQ(s, 0);
  EXPECT_EQ(seen.out + seen.err, "");
}

TEST(RunNames, PartsAndOrder) {
  // A first run has no suffix and sequence 1, so "-1" written out is not a valid name. In
  // exp_-5-10 the first minus belongs to the number and the second begins the sequence: exp -5,
  // run 10.
  const struct {
    const char* name;
    bool valid;
    int64_t exp_id, sequence;
  } cases[] = {
      {"20270115T080000Z-exp_42", true, 42, 1},     {"20270115T080000Z-exp_42-2", true, 42, 2},
      {"20270115T080000Z-exp_-5-10", true, -5, 10}, {"20270115T080000Z-exp_42-1", false, 0, 0},
      {"20270115T080000Z-exp_", false, 0, 0},       {"20270115T080000Z-exp_4x", false, 0, 0},
      {"20270115 080000Z-exp_4", false, 0, 0},      {"20270115T080000Z-exp_42/x", false, 0, 0},
  };
  for (const auto& c : cases) {
    const std::optional<run_name_parts> p = parse_run_name(c.name);
    ASSERT_EQ(p.has_value(), c.valid) << c.name;
    if (!p) continue;
    EXPECT_EQ(p->exp_id, c.exp_id) << c.name;
    EXPECT_EQ(p->sequence, c.sequence) << c.name;
  }
  // The tenth of one second is newer than the ninth, whatever the text's order.
  EXPECT_TRUE(run_newer(*parse_run_name("20270115T080000Z-exp_1-10"),
                        *parse_run_name("20270115T080000Z-exp_1-9")));
  // The time decides first: the first run of a later second is newer than the ninth of the second
  // before.
  EXPECT_TRUE(run_newer(*parse_run_name("20270115T080001Z-exp_1"),
                        *parse_run_name("20270115T080000Z-exp_1-9")));
  // The accepted numbers are those of a signed 32-bit integer, from -2147483648 to 2147483647; one
  // step past either end is refused below, as is a plus sign.
  for (const char* id : {"42", "0", "-7", "007", "2147483647", "-2147483648"})
    EXPECT_TRUE(names_exp_id(id)) << id;
  for (const char* id : {"", "-", "4 2", "2147483648", "-2147483649", "+4", "x42"})
    EXPECT_FALSE(names_exp_id(id)) << id;
}

TEST(RunsArguments, TheViewGoesAloneWithJson) {
  // "-5" after --run is taken as its value although it looks like an option. A value with a slash,
  // or "..", is refused, as it would name something other than a folder directly in runs/. The two
  // views exclude each other, and paths and the options of the file check are refused beside them.
  const struct {
    std::vector<std::string> args;
    bool ok;
    bool runs;
    std::string run;
    bool json;
  } cases[] = {
      {{"--runs"}, true, true, "", false},
      {{"--json", "--runs"}, true, true, "", true},
      {{"--run", "42"}, true, false, "42", false},
      {{"--run", "-5", "--json"}, true, false, "-5", true},
      {{"--run=20270115T080000Z-exp_42"}, true, false, "20270115T080000Z-exp_42", false},
      {{"--run"}, false, false, "", false},
      {{"--run", "a/b"}, false, false, "", false},
      {{"--run", ".."}, false, false, "", false},
      {{"--runs", "--run", "4"}, false, false, "", false},
      {{"--runs", "--runs"}, false, false, "", false},
      {{"--runs", "toflash/"}, false, false, "", false},
      {{"--runs", "--host"}, false, false, "", false},
      {{"--runs", "--files-root", "/f"}, false, false, "", false},
      {{"--", "--runs"}, true, false, "", false},  // a file named so
  };
  for (const auto& c : cases) {
    const check_command got = parse_check_arguments(c.args);
    const std::string shown = ::testing::PrintToString(c.args);
    // command_action::run means that the arguments were accepted, whichever view they ask for;
    // got.run, in contrast, is the run named on the command line.
    EXPECT_EQ(got.action == command_action::run, c.ok) << shown << got.error;
    if (!c.ok) continue;
    EXPECT_EQ(got.runs, c.runs) << shown;
    EXPECT_EQ(got.run, c.run) << shown;
    EXPECT_EQ(got.json, c.json) << shown;
    EXPECT_FALSE(got.output) << shown;
  }
}

TEST(RunsArguments, OutputGoesWithRunAndTakesOneStep) {
  // The step may be left out, and --output may come before --run. A push is named with three
  // digits, so push-007 is accepted and push-7 is not, and "../record" is refused because it is
  // not a step. --output goes neither with --json nor without --run.
  const struct {
    std::vector<std::string> args;
    bool ok;
    std::string step;
  } cases[] = {
      {{"--run", "42", "--output"}, true, ""},
      {{"--output", "--run", "42"}, true, ""},
      {{"--run", "42", "--output", "push-007"}, true, "push-007"},
      {{"--run", "42", "--output", "playbook"}, true, "playbook"},
      {{"--run", "42", "--output", "stop-playbook"}, true, "stop-playbook"},
      {{"--run", "42", "--output", "build"}, true, "build"},
      {{"--run", "42", "--output", "push-7"}, false, ""},
      {{"--run", "42", "--output", "../record"}, false, ""},
      {{"--run", "42", "--output", "playbook", "build"}, false, ""},
      {{"--run", "42", "--output", "--output"}, false, ""},
      {{"--run", "42", "--output", "--json"}, false, ""},
      {{"--runs", "--output"}, false, ""},
      {{"--output"}, false, ""},
  };
  for (const auto& c : cases) {
    const check_command got = parse_check_arguments(c.args);
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.action == command_action::run, c.ok) << shown << got.error;
    if (!c.ok) continue;
    EXPECT_TRUE(got.output) << shown;
    // An empty step stands for the tails of the whole run, so it is got.output, not the step, that
    // tells whether --output was given.
    EXPECT_EQ(got.output_step, c.step) << shown;
  }
}

}  // namespace
