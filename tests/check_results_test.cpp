// Tests of zul-check --results and --extract over tars made here, hostile ones among them.
#include "check_results.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "deploy/collect.h"
#include "fd.h"
#include "options.h"
#include "runs/record.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// One member of a tar made for a test; a sparse one holds data only in its first block.
struct made_member {
  // Tests fill this with designated initialisers, which C++ takes in declaration order, so a field
  // added or moved here must still match the order used in the lists below. Fields left out keep
  // these defaults: {.name = "fifo", .type = S_IFIFO} has mode 0644 and no data.
  std::string name = {};
  mode_t type = S_IFREG;
  mode_t perm = 0644;
  std::string data = {};
  std::string link = {};      // a symbolic link's target
  std::string hardlink = {};  // the member a hard link names
  int64_t sparse_size = 0;    // > 0: a sparse member of this size
};

// Writes a pax tar of the members as given, unchecked: names and links as a hostile node
// would send them.
void write_tar(const std::string& path, const std::vector<made_member>& members) {
  // The ASSERT macros need a function that returns void and leave this helper alone, so after a
  // failure here the calling test still runs on.
  archive* a = archive_write_new();
  ASSERT_NE(a, nullptr);
  // A plain ustar header has no place for a sparse map or a size of 1 << 40 bytes; this format
  // adds a pax extended header to a member that needs one and leaves the others plain.
  ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const made_member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.perm);
    // An owner foreign to the test's user, so that the hostile tar test can see that unpacked
    // files belong to the caller and not to the ids in the tar.
    archive_entry_set_uid(e, 4321);
    archive_entry_set_gid(e, 4321);
    // A fixed time, which the round trip test expects to find again on the unpacked data/a.txt.
    archive_entry_set_mtime(e, 1700000000, 0);
    if (!m.link.empty()) archive_entry_set_symlink(e, m.link.c_str());
    if (!m.hardlink.empty()) archive_entry_set_hardlink(e, m.hardlink.c_str());
    if (m.type == S_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
    // The header claims sparse_size bytes while the map names one data region, bytes 0 to 511, so
    // a member of 1 << 40 bytes costs the tar about a kilobyte. The rest reads as a hole.
    if (m.sparse_size > 0) {
      archive_entry_set_size(e, m.sparse_size);
      archive_entry_sparse_add_entry(e, 0, 512);
    } else if (m.type == S_IFREG && m.hardlink.empty()) {
      // A tar header goes out ahead of the data and carries its length, so the size must be set
      // before archive_write_header. Links, devices and folders get no size and should be given no
      // data.
      archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.name << archive_error_string(a);
    // For a sparse member these 512 bytes fill exactly the region mapped above, and m.data is
    // ignored.
    const std::string data = m.sparse_size > 0 ? std::string(512, 'S') : m.data;
    if (!data.empty()) {
      ASSERT_EQ(archive_write_data(a, data.data(), data.size()),
                static_cast<la_ssize_t>(data.size()));
    }
    archive_entry_free(e);
  }
  // Closing writes the end of the archive, so its result is checked here, apart from the free.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

std::string read_text(const std::string& path) {
  return zul_test::slurp(path).value_or("<none>");
}

// Every path below root, relative to it, links not followed.
std::vector<std::string> tree(const std::string& root) {
  // The directory iterator promises no order, so the names are sorted before they can be compared
  // with a written list. The root itself is not among them, and the iterator throws if the root
  // cannot be opened.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(e.path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives a test one run, with its folders on disk but no record and no tars: a test calls
// make_record, writes tars under results, then calls list or extract. The fields are initialised
// from those above them, so their order matters. The results path ends in '/', so file names are
// appended directly.
struct Results : ::testing::Test {
  zul_test::sandbox box;
  std::string run = "20270104T120000Z-exp_42";
  std::string results = box.where.state_dir + "runs/" + run + "/" + RESULTS_FOLDER + "/";
  // The folder that holds the target: nothing may ever appear in it but the target.
  std::string outside = box.root + "/outside";
  std::string target = outside + "/target";

  // Folders are made from the top down. The target is left out on purpose of the tests: extraction
  // has to cope with a target that does not exist yet, and a test that wants one there makes it.
  void SetUp() override {
    zul_test::sandbox::make_dir(box.where.state_dir, 0755);
    zul_test::sandbox::make_dir(box.where.state_dir + "runs", 0755);
    zul_test::sandbox::make_dir(box.where.state_dir + "runs/" + run, 0755);
    zul_test::sandbox::make_dir(results, 0750);
    zul_test::sandbox::make_dir(outside, 0755);
  }

  // The place of an address in nodes ties it to its tar: the node at index 2 is the one whose
  // results are in results_file(2), listed as 002.tar. Reordering the addresses in a test
  // therefore means renumbering its tars.
  void make_record(const std::vector<std::string>& nodes) {
    kv_fields f;
    f.add("run", run);
    f.add("exp_id", "42");
    f.add("state", "ended");
    for (const std::string& n : nodes) f.add("node", n);
    unique_fd dir(::open((box.where.state_dir + "runs/" + run).c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(write_whole(dir.fd, "record", kv_text(f), 0644), 0);
  }

  // The tests expect status 0 when nothing was refused or damaged, 1 when a tar was damaged or a
  // member refused, and 2 when the request itself could not be met, as with a full target or an
  // unknown run.
  struct said {
    int status;
    std::string out, err;
  };

  // The status is stored from within the lambda, because capture hands back just the text printed
  // to stdout and stderr while it ran.
  said extract(const std::string& which) {
    said s{};
    zul_test::output o = zul_test::capture(
        [&] { s.status = extract_results(box.where, which, target, stdout, stderr); });
    s.out = o.out;
    s.err = o.err;
    return s;
  }

  said list(const std::string& which) {
    said s{};
    zul_test::output o =
        zul_test::capture([&] { s.status = view_results(box.where, which, stdout, stderr); });
    s.out = o.out;
    s.err = o.err;
    return s;
  }
};

TEST(ResultsMembers, EachRefusalHasItsReason) {
  // The fields of a member are name, type, symbolic link target, hard link target and size. A
  // symbolic link is judged from the folder it lies in: "a/l" to "../b/c" ends at b/c, inside,
  // while "a/l" to "../.." climbs one level above the node's folder. A hard link's target is a
  // member name, counted from the node's folder.
  const struct {
    tar_member m;
    const char* refusal;  // empty: unpacked
  } cases[] = {
      {{"data/run.log", S_IFREG, "", "", 10}, ""},
      {{"./data/", S_IFDIR, "", "", 0}, ""},
      {{"/etc/cron.d/x", S_IFREG, "", "", 1}, "absolute name"},
      {{"../x", S_IFREG, "", "", 1}, "'..' in its name"},
      {{"a/b/../../../x", S_IFREG, "", "", 1}, "'..' in its name"},
      {{"..", S_IFDIR, "", "", 0}, "'..' in its name"},
      {{"", S_IFREG, "", "", 0}, "no name"},
      {{"./", S_IFREG, "", "", 0}, "names the node's folder itself"},
      {{"l", S_IFLNK, "/etc", "", 0}, "symbolic link out of the folder"},
      {{"l", S_IFLNK, "..", "", 0}, "symbolic link out of the folder"},
      {{"a/l", S_IFLNK, "../..", "", 0}, "symbolic link out of the folder"},
      {{"a/l", S_IFLNK, "../b/c", "", 0}, ""},
      {{"a/b/l", S_IFLNK, "../../c", "", 0}, ""},
      // Down through what may itself be a link, then up: refused whatever it is.
      {{"l2", S_IFLNK, "l1/..", "", 0}, "symbolic link out of the folder"},
      {{"l", S_IFLNK, "", "", 0}, "symbolic link out of the folder"},
      {{"l", S_IFLNK, "./data/x", "", 0}, ""},
      {{"h", S_IFREG, "", "/etc/shadow", 0}, "hard link out of the folder"},
      {{"h", S_IFREG, "", "../x", 0}, "hard link out of the folder"},
      {{"h", S_IFREG, "", "data/run.log", 0}, ""},
      {{"d", S_IFCHR, "", "", 0}, "device file"},
      {{"d", S_IFBLK, "", "", 0}, "device file"},
      {{"p", S_IFIFO, "", "", 0}, "FIFO"},
      {{"s", S_IFSOCK, "", "", 0}, "socket"},
      {{"big", S_IFREG, "", "", 5000}, "would grow past the archive's size"},
  };
  for (const auto& c : cases) {
    // The room is renewed for each case, since member_refusal takes from it. Of 4096 bytes, the 10
    // of data/run.log fit and the 5000 of "big" do not.
    int64_t room = 4096;
    EXPECT_EQ(member_refusal(c.m, room), c.refusal) << c.m.name << " " << c.m.symlink;
  }
  // What the members take adds up: the second of two members of 3000 bytes does not fit.
  int64_t room = 4096;
  const tar_member half{"a", S_IFREG, "", "", 3000};
  // This call leaves 4096 - 3000 = 1096 bytes in room, so the same member is refused the second
  // time.
  EXPECT_EQ(member_refusal(half, room), "");
  EXPECT_EQ(member_refusal(half, room), "would grow past the archive's size");
}

TEST(ResultsMembers, AddressFolderIsOneSafeName) {
  // Escapes work byte by byte: the two bytes of "\xc3\xa9" become "%C3%A9". A dot is escaped at
  // the start alone, so ".." turns into "%2E.", and '%' itself becomes "%25". The empty address
  // gives a bare "%", which differs from an escape because no hex digits follow.
  const struct {
    const char* address;
    const char* folder;
  } cases[] = {
      {"10.0.0.7", "10.0.0.7"}, {"node-3.lab", "node-3.lab"},
      {"fd00::7", "fd00::7"},   {"..", "%2E."},
      {".hidden", "%2Ehidden"}, {"a/b", "a%2Fb"},
      {"50%", "50%25"},         {"x y\n", "x%20y%0A"},
      {"\xc3\xa9", "%C3%A9"},   {"", "%"},
  };
  for (const auto& c : cases) EXPECT_EQ(address_folder(c.address), c.folder) << c.address;
}

TEST(ResultsMembers, OptionsGoAlone) {
  const struct {
    std::vector<std::string> args;
    std::string results, extract, dir;  // all empty: refused
  } cases[] = {
      {{"--results", "42"}, "42", "", ""},
      {{"--results=20270104T120000Z-exp_42"}, "20270104T120000Z-exp_42", "", ""},
      {{"--extract", "42", "out"}, "", "42", "out"},
      {{"--extract=42", "out"}, "", "42", "out"},
      {{"--extract", "42"}, "", "", ""},
      {{"--extract", "42", ""}, "", "", ""},
      {{"--extract", "a/b", "out"}, "", "", ""},
      {{"--results", "42", "--json"}, "", "", ""},
      {{"--results", ".."}, "", "", ""},
      {{"--runs", "--results", "42"}, "", "", ""},
  };
  for (const auto& c : cases) {
    const check_command got = parse_check_arguments(c.args);
    const std::string shown = ::testing::PrintToString(c.args);
    // A case is meant to be accepted when it expects a run from either option. For a refused one
    // the checks below also require empty fields, so "--results 42 --json" must not leave 42
    // behind in results.
    const bool ok = !c.results.empty() || !c.extract.empty();
    EXPECT_EQ(got.action == command_action::run, ok) << shown << got.error;
    EXPECT_EQ(got.results, c.results) << shown;
    EXPECT_EQ(got.extract, c.extract) << shown;
    EXPECT_EQ(got.extract_dir, c.dir) << shown;
  }
}

// The service never loads the library that reads what nodes send; zul-check does.
TEST(ResultsMembers, OnlyTheCheckerNeedsLibarchive) {
  // A dynamically linked program holds the names of the libraries it needs as plain text, so
  // searching the bytes of the file is enough. Finding the name in the checker shows that the
  // search text is right.
  const std::string needed = "libarchive.so.";
  EXPECT_EQ(read_text(ZUL_LAUNCHER).find(needed), std::string::npos);
  EXPECT_NE(read_text(ZUL_CHECK).find(needed), std::string::npos);
}

// A node sends every trick at once: nothing lands outside its folder, each is named, and what
// is sound beside them is unpacked as the caller's, without special mode bits.
TEST_F(Results, HostileTarWritesNothingOutsideAndNamesEachRefusal) {
  make_record({"10.0.0.1"});
  const std::string abs_name = outside + "/abs-file";
  // Order counts: the link "out" comes before "out/through" and the link "inner" before
  // "inner/via-link", so the later member of each pair would pass through the link if it had been
  // made and were followed.
  write_tar(results + results_file(0), {
                                           {.name = abs_name, .data = "x"},
                                           {.name = "../dotdot-file", .data = "x"},
                                           {.name = "sub/../../up-file", .data = "x"},
                                           {.name = "out", .type = S_IFLNK, .link = outside},
                                           {.name = "out/through", .data = "through"},
                                           {.name = "up", .type = S_IFLNK, .link = "../.."},
                                           {.name = "inner", .type = S_IFLNK, .link = "sub"},
                                           {.name = "inner/via-link", .data = "x"},
                                           {.name = "hard", .hardlink = outside + "/sentinel"},
                                           {.name = "hard2", .hardlink = "../sentinel"},
                                           {.name = "dev", .type = S_IFCHR, .perm = 0666},
                                           {.name = "fifo", .type = S_IFIFO},
                                           {.name = "suid", .perm = 06755, .data = "#!/bin/sh\n"},
                                           {.name = "shared", .type = S_IFDIR, .perm = 03777},
                                           {.name = "bomb", .sparse_size = int64_t{1} << 40},
                                           {.name = "good.txt", .data = "good\n"},
                                       });
  // The file that "hard" points at must exist before extraction, or linking to it would fail for
  // want of a target whatever the check did.
  zul_test::write_file(outside + "/sentinel", "sentinel\n");
  const said s = extract("42");
  EXPECT_EQ(s.status, 1) << s.out << s.err;
  const std::string node = target + "/10.0.0.1";
  for (const auto& [name, reason] : std::vector<std::pair<std::string, std::string>>{
           {abs_name, "absolute name"},
           {"../dotdot-file", "'..' in its name"},
           {"sub/../../up-file", "'..' in its name"},
           {"out", "symbolic link out of the folder"},
           {"up", "symbolic link out of the folder"},
           {"hard", "hard link out of the folder"},
           {"hard2", "hard link out of the folder"},
           {"dev", "device file"},
           {"fifo", "FIFO"},
           {"bomb", "would grow past the archive's size"},
       }) {
    EXPECT_NE(s.err.find("10.0.0.1: \"" + name + "\": refused: " + reason), std::string::npos)
        << name << "\n"
        << s.err;
  }
  // libarchive's own check: a file below a link is never written through it.
  EXPECT_NE(s.err.find("\"inner/via-link\": refused: "), std::string::npos) << s.err;
  // The refused link "out" leaves its name free, so "out/through" gets a real folder. "inner" is
  // kept although it dangles, as its target "sub" stays inside the node's folder.
  EXPECT_EQ(tree(outside),
            (std::vector<std::string>{"sentinel", "target", "target/10.0.0.1",
                                      "target/10.0.0.1/good.txt", "target/10.0.0.1/inner",
                                      "target/10.0.0.1/out", "target/10.0.0.1/out/through",
                                      "target/10.0.0.1/shared", "target/10.0.0.1/suid"}));
  EXPECT_EQ(read_text(outside + "/sentinel"), "sentinel\n");
  EXPECT_EQ(read_text(node + "/good.txt"), "good\n");
  EXPECT_EQ(read_text(node + "/out/through"), "through");
  struct stat st {};
  // With stat, a link to a folder would pass as a folder; lstat looks at the entry itself.
  ASSERT_EQ(lstat((node + "/out").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  for (const char* name : {"suid", "shared", "good.txt"}) {
    ASSERT_EQ(lstat((node + "/" + name).c_str(), &st), 0) << name;
    // The tar asks for 06755 on "suid" and 03777 on "shared", which between them set all three
    // bits tested here.
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_ISVTX), 0u) << name;
    EXPECT_EQ(st.st_uid, geteuid()) << name;
    EXPECT_EQ(st.st_gid, getegid()) << name;
  }
  // The 16 members split into 5 unpacked and 11 refused: the ten in the list above and
  // "inner/via-link".
  EXPECT_NE(s.out.find("node 10.0.0.1: 5 members into "), std::string::npos) << s.out;
  EXPECT_NE(s.out.find(", 11 refused"), std::string::npos) << s.out;
}

// A sound tar of every kind of member comes back as it was; a node without a tar is said; an
// address that is no folder name is escaped.
TEST_F(Results, GoodTarRoundTripsAndIsListed) {
  make_record({"10.0.0.1", "10.0.0.2", "../evil", "10.0.0.4"});
  // What a node sends: the system's tar of its results folder, padded to its records.
  const std::string sent = box.root + "/sent";
  zul_test::sandbox::make_dir(sent, 0755);
  zul_test::sandbox::make_dir(sent + "/logs", 0755);
  zul_test::write_file(sent + "/logs/run.log", "line 1\nline 2\n");
  // Packing '.' from within the folder gives names that start with "./", as in the tar made by
  // hand below.
  ASSERT_EQ(std::system(("tar cf '" + results + results_file(3) + "' -C '" + sent + "' .").c_str()),
            0);
  write_tar(results + results_file(0),
            {
                {.name = "./", .type = S_IFDIR, .perm = 0755},
                {.name = "./data/", .type = S_IFDIR, .perm = 0750},
                {.name = "./data/a.txt", .perm = 0640, .data = "alpha\n"},
                {.name = "./data/empty", .perm = 0600},
                {.name = "./run.log", .perm = 0644, .data = std::string(70000, 'r')},
                {.name = "./latest", .type = S_IFLNK, .perm = 0777, .link = "data/a.txt"},
                {.name = "./again", .perm = 0640, .hardlink = "./data/a.txt"},
            });
  // The listing's 2048 bytes come from here: 512 for the header, 512 for the four data bytes
  // padded to a block, and 1024 for the two zero blocks at the end.
  write_tar(results + results_file(2), {{.name = "x", .data = "evil"}});
  const said l = list("42");
  EXPECT_EQ(l.status, 0) << l.err;
  for (const char* line : {"run 20270104T120000Z-exp_42\n", "node 10.0.0.2: no tar\n",
                           "  -rw-r-----  6  ./data/a.txt\n", "  -rw-r--r--  70000  ./run.log\n",
                           "  lrwxrwxrwx  0  ./latest -> data/a.txt\n",
                           "  hrw-r-----  0  ./again link to ./data/a.txt\n",
                           "node ../evil: 002.tar, 2048 bytes, 1 member\n"}) {
    EXPECT_NE(l.out.find(line), std::string::npos) << line << "\n" << l.out;
  }
  EXPECT_NE(l.out.find("node 10.0.0.1: 000.tar, "), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("7 members\n"), std::string::npos) << l.out;

  const said s = extract("20270104T120000Z-exp_42");
  EXPECT_EQ(s.status, 0) << s.out << s.err;
  // A node without a tar is reported on stdout and is no error, so stderr stays empty and the
  // status 0.
  EXPECT_EQ(s.err, "");
  const std::string node = target + "/10.0.0.1/";
  EXPECT_EQ(read_text(node + "data/a.txt"), "alpha\n");
  EXPECT_EQ(read_text(node + "run.log"), std::string(70000, 'r'));
  EXPECT_EQ(read_text(node + "data/empty"), "");
  EXPECT_EQ(fs::read_symlink(node + "latest"), "data/a.txt");
  struct stat a {
  }, b{};
  ASSERT_EQ(stat((node + "data/a.txt").c_str(), &a), 0);
  ASSERT_EQ(stat((node + "again").c_str(), &b), 0);
  // One inode under both names proves that "again" is a hard link and not a copy.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_mtime, 1700000000);
  EXPECT_EQ(read_text(target + "/%2E.%2Fevil/x"), "evil");
  EXPECT_EQ(read_text(target + "/10.0.0.4/logs/run.log"), "line 1\nline 2\n");
  EXPECT_EQ(tree(target).size(), 12u) << ::testing::PrintToString(tree(target));
  EXPECT_NE(s.out.find("node 10.0.0.2: no tar\n"), std::string::npos) << s.out;
}

// The target must be new or empty; a damaged tar is said and counts; an unknown run is one.
TEST_F(Results, RefusesAFullTargetAndSaysDamage) {
  make_record({"10.0.0.1"});
  // 3000 bytes of 'z' hold no tar header, so reading the archive fails at its start.
  zul_test::write_file(results + results_file(0), std::string(3000, 'z'));
  zul_test::sandbox::make_dir(target, 0755);
  zul_test::write_file(target + "/mine", "keep");
  said s = extract("42");
  EXPECT_EQ(s.status, 2);
  EXPECT_NE(s.err.find("is not empty"), std::string::npos) << s.err;
  EXPECT_EQ(read_text(target + "/mine"), "keep");
  // Listing never looks at the target, so it gets as far as the damaged tar and returns 1 where
  // extraction returned 2.
  const said l = list("42");
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.err.find("zul-check: 10.0.0.1: 000.tar: "), std::string::npos) << l.err;
  // With its one file gone the target exists but is empty, which is accepted: the status moves
  // from 2 to 1, now for the damaged tar.
  ASSERT_EQ(::unlink((target + "/mine").c_str()), 0);
  s = extract("42");
  EXPECT_EQ(s.status, 1) << s.out << s.err;
  EXPECT_NE(s.err.find("zul-check: 10.0.0.1: "), std::string::npos) << s.err;
  const said none = list("43");
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("no run of exp 43"), std::string::npos) << none.err;
}

}  // namespace
