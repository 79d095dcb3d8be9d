// Tests of a node's transfer: the collect command, its capped file under a keeper, its outcome.
#include "deploy/collect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "deploy/commands.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// A wait status holds the exit code in its second byte, so exited(2) is 512 and WEXITSTATUS gives
// 2 back. A bare signal number in the table, such as SIGKILL, reads as death by that signal
// instead.
int exited(int code) {
  return code << 8;
}

TEST(CollectOutcome, EachEndHasItsWords) {
  const int64_t cap = int64_t{256} << 20;
  // Builds what the keeper tells of an ended command. The fixed 812 ms is what the expected texts
  // round to "0.8 s"; limit stands for a command ended at its time limit, which reads as "no end"
  // whatever its status.
  const auto end = [](int status, const char* last = "", bool limit = false) {
    kept_end k;
    k.told = true;
    k.status = status;
    k.at_limit = limit;
    k.ran_ms = 812;
    k.last_line = last;
    return k;
  };
  // The numbers in each row are the bytes received, whether they were a tar stream, the cap, the
  // time limit in seconds and the attempt. 1258291 bytes over 1048576 is 1.2 MiB. Exit status 1
  // counts as changed files only when a tar stream came; without one it is a plain failure.
  const struct {
    transfer_end e;
    collected kind;
    const char* text;
  } cases[] = {
      {{end(exited(0)), 1258291, true, cap, 300, 1},
       collected::fetched,
       "fetched 1.2 MiB in 0.8 s"},
      {{end(exited(0)), 10240, true, cap, 300, 1}, collected::fetched, "fetched 10 KiB in 0.8 s"},
      {{end(exited(1)), 10240, true, cap, 300, 1},
       collected::changed,
       "fetched; some files changed while read"},
      {{end(exited(0)), 1, false, cap, 300, 1}, collected::not_tar, "not a tar stream"},
      {{end(exited(1)), 0, false, cap, 300, 1}, collected::failed, "exit status 1"},
      {{end(exited(2)), 10240, true, cap, 300, 1}, collected::failed, "exit status 2"},
      {{end(exited(COLLECT_NO_FOLDER)), 0, false, cap, 300, 1},
       collected::no_folder,
       "no results folder"},
      {{end(exited(COLLECT_NO_TAR)), 0, false, cap, 300, 1},
       collected::no_tar,
       "no tar on the node"},
      // Cut whatever the status: its keeper ends ssh there, the login shell may say anything.
      {{end(SIGTERM), cap, false, cap, 300, 1}, collected::cut, "cut at 256 MiB"},
      {{end(exited(143)), cap, false, cap, 300, 1}, collected::cut, "cut at 256 MiB"},
      {{end(SIGTERM, "", true), 5, false, cap, 300, 1}, collected::no_end, "no end after 300 s"},
      {{end(exited(255), "ssh: connect to host 10.0.0.7 port 22: Connection timed out"), 0, false,
        cap, 300, 2},
       collected::ssh_failed,
       "ssh exit status 255 (Connection timed out), twice"},
      {{end(exited(255), "Host key verification failed."), 0, false, cap, 300, 1},
       collected::ssh_failed,
       "ssh exit status 255 (Host key verification failed)"},
      {{end(exited(255)), 0, false, cap, 300, 1}, collected::ssh_failed, "ssh exit status 255"},
      {{end(SIGKILL), 0, false, cap, 300, 1}, collected::failed, "killed by signal 9"},
  };
  for (const auto& c : cases) {
    const transfer_outcome o = transfer_outcome_of(c.e);
    EXPECT_EQ(o.kind, c.kind) << c.text;
    EXPECT_EQ(o.text, c.text);
    EXPECT_EQ(o.bytes, c.e.bytes) << c.text;
  }
  // A command that never started has no status to read, so the start error alone makes the text.
  transfer_end unstarted;
  unstarted.end.start_error = ENOENT;
  unstarted.cap = cap;
  EXPECT_EQ(transfer_outcome_of(unstarted).text, "cannot start: No such file or directory");
  // One more try for ssh's own failure alone, once.
  const transfer_outcome ssh = transfer_outcome_of(cases[11].e);
  // The indexes follow the table's order: 11 is the connection that timed out, 10 the time limit,
  // 6 the missing folder. A row put in above them shifts what these lines test.
  EXPECT_TRUE(try_again(ssh, 1));
  EXPECT_FALSE(try_again(ssh, 2));
  EXPECT_FALSE(try_again(transfer_outcome_of(cases[10].e), 1));
  EXPECT_FALSE(try_again(transfer_outcome_of(cases[6].e), 1));
}

TEST(CollectOutcome, BytesAsPeopleSayThem) {
  // The unit is chosen after rounding: one byte less than 1 MiB is 1023.999 KiB, which would round
  // to 1024 KiB, so it is shown as "1 MiB". A fraction of zero is dropped, as in "1 KiB" beside
  // "1.5 KiB".
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KiB"},
      {1536, "1.5 KiB"},
      {int64_t{256} << 20, "256 MiB"},
      {(int64_t{1} << 20) - 1, "1 MiB"},
      {int64_t{4} << 30, "4 GiB"},
      {int64_t{131} << 20, "131 MiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_text(c.bytes), c.text) << c.bytes;
}

// Each node's cap is the least of the node's, what the run may still take and the free space
// above the floor; a spent one says why the node is skipped.
TEST(CollectOutcome, NodeCapLoweredToTheRunAndTheFreeSpace) {
  // The default limits are what the table counts on: 256 MiB for a node, 4 GiB for a run, 1 GiB
  // kept free.
  const site where;
  const int64_t MiB = int64_t{1} << 20, GiB = int64_t{1} << 30;
  // A run that holds 4 GiB less 10 MiB leaves the node 10 MiB; 1 GiB and 3 MiB free leave 3 MiB
  // above the floor. Reaching a limit exactly already skips the node, and a run beyond its limit
  // or a free space of -1 must give 0, not a negative cap.
  const struct {
    int64_t run_bytes, free;
    int64_t cap;
    const char* skipped;
  } cases[] = {
      {0, 100 * GiB, 256 * MiB, ""},
      {4 * GiB - 10 * MiB, 100 * GiB, 10 * MiB, ""},
      {0, GiB + 3 * MiB, 3 * MiB, ""},
      {4 * GiB, 100 * GiB, 0, "skipped: the run's 4 GiB are reached"},
      {5 * GiB, 100 * GiB, 0, "skipped: the run's 4 GiB are reached"},
      {0, GiB, 0, "skipped: less than 1 GiB free"},
      {0, -1, 0, "skipped: less than 1 GiB free"},
  };
  for (const auto& c : cases) {
    const node_cap got = next_node_cap(c.run_bytes, c.free, where);
    EXPECT_EQ(got.bytes, c.cap) << c.run_bytes << " " << c.free;
    EXPECT_EQ(got.skipped, c.skipped) << c.run_bytes << " " << c.free;
  }
  EXPECT_EQ(cannot_write(EACCES), "skipped: cannot write (Permission denied)");
}

// The remote command holds the exp_id alone, after the push's options; the address is one
// word of the login shell's line.
TEST(CollectCommand, FixedRemoteCommandAsThePushesQuoteIt) {
  const site where;
  // The negative id shows up unchanged in the folder and the journal name. The address has a space
  // and a semicolon, which would split the login shell's line if they were not inside the quotes.
  const command c = collect_command(-7, "node 1;x", where);
  ASSERT_EQ(c.argv.size(), 5u);
  EXPECT_EQ(c.argv[0], "runuser");
  // The script's exits 3 and 4 tell a missing folder and a missing tar apart from tar's own
  // failures. With exec, tar's status becomes the script's, so status 1 for files changed while
  // read gets through to the outcome.
  EXPECT_EQ(c.argv[4],
            "ssh -o BatchMode=yes -o ConnectTimeout=10 -o UpdateHostKeys=no -- 'pi@node 1;x' "
            "'test -d exp_-7/results || exit 3; command -v tar >/dev/null 2>&1 || exit 4; "
            "exec tar cf - -C exp_-7/results .'");
  EXPECT_EQ(c.journal_id, "zul-exp--7");
  EXPECT_FALSE(c.input);
}

// The members are built in the order they are declared, and results is made from box.root, so box
// has to stay first.
struct Transfer : ::testing::Test {
  zul_test::sandbox box;
  std::string results = box.root + "/results";
  unique_fd dir;

  // The folder must exist before it is opened. A failed ASSERT here keeps the test body from
  // running with an invalid descriptor.
  void SetUp() override {
    zul_test::sandbox::make_dir(results, 0750);
    dir = unique_fd(::open(results.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
  }

  // One whole transfer as a first attempt: start it, wait for its keeper's end, then turn that end
  // into an outcome and a final file name. The checks are EXPECT, since ASSERT cannot be used in a
  // function that returns a value.
  transfer_outcome fetch(size_t place, const std::string& address, int64_t cap) {
    node_transfer t;
    EXPECT_EQ(start_transfer(dir.fd, place, 42, address, cap, box.where, t), 0);
    kept_end end;
    EXPECT_TRUE(collect_keeper(t.k, true, end));
    return finish_transfer(dir.fd, t, end, 1);
  }

  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(results)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Through the stand-in runuser and ssh, the remote command runs in each node's folder: what
// it sends lands in the node's file, capped, and only a whole stream is kept as NNN.tar.
TEST_F(Transfer, EachNodeIntoItsOwnFileCappedBelowTheService) {
  const std::string full = box.add_node("10.0.0.1");
  zul_test::sandbox::make_dir(full + "/exp_42", 0755);
  zul_test::sandbox::make_dir(full + "/exp_42/results", 0755);
  zul_test::write_file(full + "/exp_42/results/run.log", "ran\n");
  box.add_node("10.0.0.2");  // no results folder
  const std::string big = box.add_node("10.0.0.3");
  zul_test::sandbox::make_dir(big + "/exp_42", 0755);
  zul_test::sandbox::make_dir(big + "/exp_42/results", 0755);
  // Three times the 1 MiB cap, so the stream has to be cut well before its end.
  zul_test::write_file(big + "/exp_42/results/data", std::string(3 << 20, 'd'));
  const std::string rooted = box.add_node("10.0.0.4");
  zul_test::sandbox::make_dir(rooted + "/exp_42", 0755);
  // The results folder is a link to the root directory: tar enters it through -C and would send
  // the whole file system. The cap is what bounds such a node.
  ASSERT_EQ(symlink("/", (rooted + "/exp_42/results").c_str()), 0);

  const int64_t cap = int64_t{1} << 20;
  EXPECT_GT(free_bytes(dir.fd), 0);
  const transfer_outcome fetched = fetch(0, "10.0.0.1", cap);
  EXPECT_EQ(fetched.kind, collected::fetched) << fetched.text;
  // The file has 4 bytes, but tar fills its output up to a record of 20 blocks of 512 bytes, hence
  // 10240 bytes or 10 KiB. The duration varies and is left out of the comparison.
  EXPECT_TRUE(fetched.text.starts_with("fetched 10 KiB in ")) << fetched.text;
  const transfer_outcome none = fetch(1, "10.0.0.2", cap);
  EXPECT_EQ(none.text, "no results folder");
  const transfer_outcome cut = fetch(2, "10.0.0.3", cap);
  EXPECT_EQ(cut.text, "cut at 1 MiB");
  // Exactly the cap is kept, not a byte more, though the node had more to send.
  EXPECT_EQ(cut.bytes, cap);
  const transfer_outcome all = fetch(3, "10.0.0.4", cap);
  EXPECT_EQ(all.text, "cut at 1 MiB");
  const transfer_outcome gone = fetch(4, "10.0.0.5", cap);
  EXPECT_EQ(gone.text, "ssh exit status 255 (Connection refused)");
  EXPECT_TRUE(try_again(gone, 1));

  // The number is the place passed to fetch, not a count of successes: places 1 and 4 sent nothing
  // to keep and leave a gap. No partial file may remain from any of the five.
  EXPECT_EQ(files(), (std::vector<std::string>{"000.tar", "002.tar.cut", "003.tar.cut"}));
  const std::string listed = box.root + "/listed";
  ASSERT_EQ(std::system(("tar tf '" + results + "/000.tar' >'" + listed + "'").c_str()), 0);
  EXPECT_EQ(zul_test::slurp(listed).value_or(""), "./\n./run.log\n");
  struct stat st {};
  ASSERT_EQ(stat((results + "/002.tar.cut").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, cap);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A file already there is never written through nor over: not a left partial file, not a link
// planted in its place, not a finished tar.
TEST_F(Transfer, NothingThereIsWrittenThroughOrOver) {
  // The node itself is in order, so the failures below can only come from what lies in the local
  // folder.
  const std::string node = box.add_node("10.0.0.1");
  zul_test::sandbox::make_dir(node + "/exp_42", 0755);
  zul_test::sandbox::make_dir(node + "/exp_42/results", 0755);
  zul_test::write_file(node + "/exp_42/results/run.log", "ran\n");
  const std::string target = box.root + "/elsewhere";
  // The link's target does not exist. An open that followed the link would create it, which the
  // check on target would show.
  ASSERT_EQ(symlink(target.c_str(), (results + "/000.tar.partial").c_str()), 0);
  node_transfer t;
  EXPECT_EQ(start_transfer(dir.fd, 0, 42, "10.0.0.1", 1 << 20, box.where, t), EEXIST);
  EXPECT_FALSE(fs::exists(target));
  ASSERT_EQ(::unlink((results + "/000.tar.partial").c_str()), 0);
  // With the partial name free again the transfer runs to its end, and the finished tar is met
  // only when the file is to get its final name. The old content stays, and the new partial file
  // is removed.
  zul_test::write_file(results + "/000.tar", "kept");
  const transfer_outcome again = fetch(0, "10.0.0.1", 1 << 20);
  EXPECT_EQ(again.kind, collected::failed);
  EXPECT_EQ(again.text, "cannot keep it: File exists");
  EXPECT_EQ(zul_test::slurp(results + "/000.tar").value_or(""), "kept");
  EXPECT_EQ(files(), (std::vector<std::string>{"000.tar"}));
  // A cap of 0 is what next_node_cap gives for a skipped node; starting a transfer with it is an
  // error, not a transfer without limit.
  EXPECT_EQ(start_transfer(dir.fd, 0, 42, "10.0.0.1", 0, box.where, t), EINVAL);
}

}  // namespace
