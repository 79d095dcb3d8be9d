// The executables' command lines and where their lines go: options, usage, version, and the
// journal's priority prefixes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "options.h"
#include "report.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;

namespace {

using zul_test::slurp;

// What one finished child process left behind. run() fills all three fields after the child has
// ended, so the -1 only marks an object that no run has filled yet.
struct ran {
  int status = -1;
  std::string out;
  std::string err;
};

// The "<device>:<inode>" of a file, as systemd puts it into JOURNAL_STREAM.
std::string stream_id(const std::string& path) {
  struct stat st;
  // A path that cannot be examined gives an empty string instead of failing the test here, so the
  // file must exist before its identity is asked for.
  if (stat(path.c_str(), &st) != 0) return "";
  // A file with inode 77 on device 2049 gives "2049:77", both numbers in decimal.
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Which of the two output files JOURNAL_STREAM names, if any.
enum class journal { none, err, out };

// Runs program with args in cwd, its standard output and error in files there.
ran run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
        journal names = journal::none) {
  const std::string out_path = cwd + "/run.out", err_path = cwd + "/run.err";
  // Both files are made before the fork because stream_id() can only name an existing file.
  // Opening them this way also empties what an earlier run in the same directory left, so one test
  // can call run() repeatedly.
  std::ofstream(out_path).close();
  std::ofstream(err_path).close();
  // With journal::none this still computes the identity of run.err, but the child then removes the
  // variable and the value goes unused.
  const std::string journal_stream = stream_id(names == journal::out ? out_path : err_path);
  // The vector holds pointers into program and args, not copies, so both must stay alive until
  // execv. The casts are needed because execv takes non-const char pointers; it does not write
  // through them.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Empties the stdio output buffers first, so the child does not start with a copy of text that
  // the parent has still to write.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // O_TRUNC keeps the inode, so the variable still names the files opened here.
    const int out = open(out_path.c_str(), O_WRONLY | O_TRUNC);
    const int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
    // The environment is changed in the child only, so neither the test process nor a later run
    // sees it.
    if (names != journal::none) setenv("JOURNAL_STREAM", journal_stream.c_str(), 1);
    // The tests may themselves run under systemd and inherit the variable; without this the "no
    // journal" case would depend on where they were started.
    if (names == journal::none) unsetenv("JOURNAL_STREAM");
    // If any of this setup fails the child leaves with 127, which no test here expects as a
    // status, so the failure shows up instead of passing for the program's own result.
    if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
      _exit(127);
    // On success this does not return. The _exit after it is reached only when the program could
    // not be started, and it keeps the child from running on into the rest of the tests.
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  ran r;
  // The wait comes before the files are read, since the output is complete only once the program
  // has ended.
  r.status = zul_test::exit_status(zul_test::wait_status(pid));
  r.out = slurp(out_path).value_or("");
  r.err = slurp(err_path).value_or("");
  return r;
}

// Gives each test its own new directory, which serves as the working directory of the programs it
// runs and also holds run.out and run.err. Tests that count directory entries or plant files rely
// on it starting empty.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "zul-cmdline-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in templ, so dir can be set only
    // afterwards. A failure here is fatal and the test body is skipped.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

// Calls the parser directly, without starting a program. Parsing goes left to right: in "a.exp --
// --" the first "--" ends the options and the second is a path, while "--help --bogus" settles on
// help and the later word is not blamed.
TEST(CheckArguments, OptionsComeFirstAndDoubleDashEndsThem) {
  using a = command_action;
  const struct {
    std::vector<std::string> args;
    command_action action;
    std::vector<std::string> paths;
    // The argument the parser should blame. It is empty on success, and also for a usage error
    // that no single option caused, such as an empty command line.
    std::string bad;
  } cases[] = {
      {{}, a::usage_error, {}, ""},
      {{"--files-root", "/srv/f"}, a::usage_error, {}, ""},
      {{"a.exp", "b.exp"}, a::run, {"a.exp", "b.exp"}, ""},
      {{"--help"}, a::help, {}, ""},
      {{"--version", "a.exp"}, a::version, {}, ""},
      {{"--help", "--bogus"}, a::help, {}, ""},
      {{"--", "--help", "-x"}, a::run, {"--help", "-x"}, ""},
      {{"a.exp", "--", "--"}, a::run, {"a.exp", "--"}, ""},
      {{"-h"}, a::usage_error, {}, "-h"},
      {{"-"}, a::usage_error, {}, "-"},
      {{"--helpme"}, a::usage_error, {}, "--helpme"},
      // After a file, an option is no longer taken, nor silently read as a file.
      {{"a.exp", "--help"}, a::usage_error, {}, "--help"},
      {{"a.exp", "-v", "--", "b"}, a::usage_error, {}, "-v"},
      {{"", "x"}, a::run, {"", "x"}, ""},
      {{"--files-root", "/srv/f", "a.exp"}, a::run, {"a.exp"}, ""},
      {{"--files-root=/srv/f", "a.exp"}, a::run, {"a.exp"}, ""},
      {{"--files-root"}, a::usage_error, {}, "--files-root"},
      {{"--files-root="}, a::usage_error, {}, "--files-root="},
      {{"a.exp", "--files-root", "/srv/f"}, a::usage_error, {}, "--files-root"},
  };
  for (const auto& c : cases) {
    const check_command got = parse_check_arguments(c.args);
    // rfind with position 0 is a prefix test, so it picks out both spellings, "--files-root
    // /srv/f" and "--files-root=/srv/f". The size check comes first because args[0] does not exist
    // for an empty row.
    if (c.action == a::run && c.args.size() > 1 && c.args[0].rfind("--files-root", 0) == 0) {
      EXPECT_EQ(got.files_root, "/srv/f");
    }
    std::string shown;
    // The quotes make an empty argument visible in a failure message: {"", "x"} is shown as ''
    // 'x'.
    for (const std::string& s : c.args) shown += "'" + s + "' ";
    EXPECT_EQ(got.action, c.action) << shown;
    if (c.action == a::run) {
      EXPECT_EQ(got.paths, c.paths) << shown;
    }
    EXPECT_EQ(got.bad_option, c.bad) << shown;
  }
}

// The position rules differ by option: --host still counts after a path, as in "toflash/ --host",
// whereas "a.exp --json" is refused. With --host the path list may be empty, and "--hostname" must
// not be accepted as a longer form of it.
TEST(CheckArguments, OnlyHostBeforeTheEndOfOptionsAsksForTheHostCheck) {
  using a = command_action;
  const struct {
    std::vector<std::string> args;
    bool host;
    command_action action;
    std::vector<std::string> paths;
    bool json;
  } cases[] = {
      {{"--host"}, true, a::run, {}, false},
      {{"--json", "--host", "toflash/"}, true, a::run, {"toflash/"}, true},
      {{"toflash/", "--host"}, true, a::run, {"toflash/"}, false},
      {{"--host", "--", "--json"}, true, a::run, {"--json"}, false},
      {{"--", "--host"}, false, a::run, {"--host"}, false},
      {{"--hostname"}, false, a::usage_error, {}, false},
      {{"--json", "a.exp"}, false, a::run, {"a.exp"}, true},
      {{"--json", "--files-root", "/f", "q/"}, false, a::run, {"q/"}, true},
      {{"a.exp", "--json"}, false, a::usage_error, {}, false},
      {{"a.exp"}, false, a::run, {"a.exp"}, false},
      {{}, false, a::usage_error, {}, false},
  };
  for (const auto& c : cases) {
    const check_command got = parse_check_arguments(c.args);
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.host, c.host) << shown;
    EXPECT_EQ(got.action, c.action) << shown;
    // Paths and the json flag are compared only for rows that run, so their values in the
    // usage_error rows are placeholders that nothing checks.
    if (c.action == a::run) {
      EXPECT_EQ(got.paths, c.paths) << shown;
      EXPECT_EQ(got.json, c.json) << shown;
    }
  }
}

// The wording depends on which argument is at fault. A first argument that is not accepted is
// "unknown", even if a valid one follows; a valid first argument makes the second "unexpected".
// The escape byte must come out as the visible text \x1b, so that a terminal does not act on it.
TEST(LauncherArguments, NoneOrExactlyOneHelpOrVersion) {
  using a = command_action;
  const struct {
    std::vector<std::string> args;
    command_action action;
    const char* line;  // the refusal, for usage_error
  } cases[] = {
      {{}, a::run, ""},
      {{"--help"}, a::help, ""},
      {{"--version"}, a::version, ""},
      {{"-h"}, a::usage_error, "unknown argument '-h'"},
      {{"--help="}, a::usage_error, "unknown argument '--help='"},
      {{"--VERSION"}, a::usage_error, "unknown argument '--VERSION'"},
      {{""}, a::usage_error, "unknown argument ''"},
      {{"x", "--help"}, a::usage_error, "unknown argument 'x'"},
      {{"--", "--help"}, a::usage_error, "unknown argument '--'"},
      {{"--version", "x"}, a::usage_error, "unexpected argument 'x'"},
      {{"--help", "--help"}, a::usage_error, "unexpected argument '--help'"},
      {{"\x1b[2J"}, a::usage_error, "unknown argument '\\x1b[2J'"},
  };
  for (const auto& c : cases) {
    const std::string shown = c.args.empty() ? "" : c.args[0];
    EXPECT_EQ(parse_launcher_arguments(c.args), c.action) << shown;
    if (c.action == a::usage_error) {
      EXPECT_EQ(launcher_usage_error(c.args),
                std::string("zul-launcher: ") + c.line + "; try 'zul-launcher --help'\n");
    }
  }
}

// Both programs run in the same directory and overwrite the same two output files, which is why
// exactly two entries may exist at the end.
TEST_F(CommandLine, HelpAndVersionExitZeroOnStandardOutput) {
  const std::string version = zul_version();
  // regex_match must cover the whole string, so 1.2.3 passes and 1.2.3-rc1 does not.
  EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << version;
  for (const std::string program : {ZUL_CHECK, ZUL_LAUNCHER}) {
    const std::string name = fs::path(program).filename().string();
    ran help = run(program, {"--help"}, dir);
    EXPECT_EQ(help.status, 0) << name;
    EXPECT_EQ(help.out.rfind("Usage: " + name, 0), 0u) << help.out;
    EXPECT_EQ(help.err, "") << name;
    ran shown = run(program, {"--version"}, dir);
    EXPECT_EQ(shown.status, 0) << name;
    EXPECT_EQ(shown.out, name + " " + version + "\n");
    EXPECT_EQ(shown.err, "") << name;
  }
  // Neither started to work: no drop folder was looked for, nothing was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(CommandLine, CheckRefusesUnknownOptionsAndChecksAFileNamedLikeOne) {
  ran bad = run(ZUL_CHECK, {"--verbose", "x.exp"}, dir);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "zul-check: unknown option --verbose\nTry 'zul-check --help' for more information.\n");

  // The copy is literally named "--help" in the directory the program runs in, so the relative
  // argument finds it. Output that begins with the experiment's heading proves the file was read
  // and the usage text was not printed.
  fs::copy_file(std::string(ZUL_SOURCE_DIR) + "/tests/exp/fixtures/sample.exp", dir + "/--help");
  ran named = run(ZUL_CHECK, {"--", "--help"}, dir);
  EXPECT_EQ(named.out.rfind("== EXP[42] : Greenhouse ==", 0), 0u) << named.out << named.err;
}

// A typo in a folder that holds a due file must not deploy it.
TEST_F(CommandLine, LauncherRefusesOtherArgumentsBeforeScanning) {
  // The folder sits in the launcher's working directory, where it looks for toflash, so a launcher
  // that went on despite the bad argument would find the file.
  fs::create_directory(dir + "/toflash");
  const std::string due = dir + "/toflash/sample.exp";
  fs::copy_file(std::string(ZUL_SOURCE_DIR) + "/tests/exp/fixtures/sample.exp", due);
  const std::string before = slurp(due).value_or("");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help", "x"}, {"toflash"}}) {
    ran r = run(ZUL_LAUNCHER, args, dir);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    // The first newline must be the last character, which means one line. Empty text would satisfy
    // this too, as both sides wrap to npos; the next check is the one that demands a message.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find("; try 'zul-launcher --help'"), std::string::npos) << r.err;
  }
  // Unchanged contents and a single entry together show that the file was neither rewritten nor
  // moved, and that nothing was put beside it.
  EXPECT_EQ(slurp(due), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/toflash"), fs::directory_iterator()), 1);
}

// Each is refused before anything is looked at, root or not, with one line and the hint.
TEST_F(CommandLine, CheckUsageErrorsGiveStatusTwoAndOneLine) {
  // Each row gives only the first line; the hint is appended in the comparison. After "--" the
  // word "--json" counts as a second folder, and --files-root, valid otherwise, is unknown
  // together with --host.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--host", "--verbose"}, "zul-check: unknown option --verbose\n"},
      {{"--host", "-j"}, "zul-check: unknown option -j\n"},
      {{"--host", "a/", "b/"}, "zul-check: --host takes one folder at most\n"},
      {{"--host", "--", "a/", "--json"}, "zul-check: --host takes one folder at most\n"},
      {{"--host", "--bad\x1b"}, "zul-check: unknown option \"--bad\\x1b\"\n"},
      {{"--host", "--files-root", "/srv/f"}, "zul-check: unknown option --files-root\n"},
      {{}, "zul-check: no file or folder given\n"},
  };
  for (const auto& c : cases) {
    const ran r = run(ZUL_CHECK, c.args, dir);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.says + std::string("Try 'zul-check --help' for more information.\n"));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CommandLine, JournalStreamNamedByDeviceAndInode) {
  const std::string path = dir + "/stream", other = dir + "/other";
  std::ofstream(path).close();
  std::ofstream(other).close();
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string id = stream_id(path);
  const std::string device = id.substr(0, id.find(':'));
  const std::string inode = id.substr(id.find(':') + 1);
  EXPECT_TRUE(is_journal_stream(fd, id.c_str()));
  // Malformed texts: a missing number on either side, non-digits, a third field, and a leading
  // space that a lenient number parser would skip.
  const char* refused[] = {"", ":", "1:", ":1", "x:y", "1:2:3", " 1:2"};
  for (const char* text : refused) EXPECT_FALSE(is_journal_stream(fd, text)) << text;
  // getenv gives null when the variable is unset, so null has to mean "not the journal".
  EXPECT_FALSE(is_journal_stream(fd, nullptr));
  // An added digit turns inode 77 into 770, which a comparison of prefixes would wrongly accept.
  // The next line does the same to the device number.
  EXPECT_FALSE(is_journal_stream(fd, (device + ":" + inode + "0").c_str()));
  EXPECT_FALSE(is_journal_stream(fd, (device + "1:" + inode).c_str()));
  EXPECT_FALSE(is_journal_stream(fd, (id + " ").c_str()));
  EXPECT_FALSE(is_journal_stream(fd, stream_id(other).c_str()));
  // Has more digits than a 64-bit number can hold, so it must be refused rather than wrapped or
  // clamped to some other device.
  EXPECT_FALSE(is_journal_stream(fd, "99999999999999999999999:1"));
  close(fd);
}

// The new directory has no toflash folder, so a launcher without arguments fails at once with this
// line. The same failure is run three times and only JOURNAL_STREAM differs.
TEST_F(CommandLine, FatalLineGetsErrorPriorityOnlyInTheJournal) {
  const std::string line = "Dossier toflash non trouvable: No such file or directory\n";
  // "<3>" is the prefix systemd reads as the error priority. It is expected only when the variable
  // names the file that standard error really goes to.
  EXPECT_EQ(run(ZUL_LAUNCHER, {}, dir, journal::err).err, "<3>" + line);
  EXPECT_EQ(run(ZUL_LAUNCHER, {}, dir, journal::none).err, line);
  // The variable names standard output only: standard error goes elsewhere, unmarked.
  EXPECT_EQ(run(ZUL_LAUNCHER, {}, dir, journal::out).err, line);
}

}  // namespace
