// Filters of sync and upload, and check, against the sandbox.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cliRun.h"
#include "listing.h"

namespace bucketdesk::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Each test gets a sandbox and two directories of its own. The tool changes the bucket through
// run(), and keysUnder() and filesBelow() then give both sides as sets of relative names, so that
// a whole tree is compared in one expectation.
class FilterTest : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args) { return runCli(args, sandboxEnvironment(sandbox)); }
  // Goes through the tool's own upload, and --overwrite lets a test give an existing key new
  // bytes. A failed assertion here leaves this helper only; the calling test runs on.
  void put(const std::string& key, const std::string& bytes) {
    RunResult upload = run({"upload", scratch.write("put", bytes), "--key", key, "--overwrite"});
    ASSERT_EQ(upload.status, 0) << upload.err;
  }
  // The keys below prefix, without it.
  std::set<std::string> keysUnder(const std::string& prefix) {
    std::set<std::string> found;
    // Reads the sandbox's own listing rather than the tool's list command, so a mistake in the
    // tool's output cannot hide a wrong key.
    for (const ListingRow& row : parseListing(sandbox.listingAnswer()).rows)
      if (row.key.starts_with(prefix)) found.insert(row.key.substr(prefix.size()));
    return found;
  }
  // Every file below root, relative to it.
  static std::set<std::string> filesBelow(const std::string& root) {
    // Folders and pipes are left out, so an empty folder does not show up in a comparison.
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file()) found.insert(fs::relative(entry.path(), root).string());
    return found;
  }
  // Every file below root made an hour old, so that a sync right after sees the objects as newer.
  static void age(const std::string& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file())
        fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  }

  SandboxProcess sandbox;
  // The trees that are synced. Files that must not turn up in them, such as pattern files and the
  // bytes for put(), go into scratch.
  TempDir local;
  TempDir scratch;
};

// One tree, one prefix per row: the keys each set of options sends.
TEST_F(FilterTest, SyncUpSendsWhatTheFiltersLeave) {
  const std::string src = local.path() + "/src";
  for (const char* path : {"a.txt", "a.tmp", "keep.tmp", "top.txt", "sub/top.txt", "b1.c", "b12.c", "x.dat",
                           "z.dat", "cache/c.bin", "sub/cache/d.bin", "cache.txt", "deep/z", "deep/p/q/z",
                           "deep/p/y", "sub/a.txt"})
    local.write(std::string("src/") + path, path);
  // The re-include stands before the exclusion because the first pattern that matches a name
  // decides; the other way round keep.tmp would be left out.
  const std::string patterns = scratch.write("patterns", "# from a file\n!keep.tmp\n*.tmp\n");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::set<std::string> left;  // the names that are not sent
  };
  // The two include rows hold the same patterns in opposite order. With --include first, keep.tmp
  // matches it and is sent; with --exclude first, *.tmp has already taken it. The row "double
  // star" shows that ** also stands for no folder at all, since deep/z is left out along with
  // deep/p/q/z.
  const Case cases[] = {
      {"star", {"--exclude", "*.tmp"}, {"a.tmp", "keep.tmp"}},
      {"anchored", {"--exclude=/top.txt"}, {"top.txt"}},
      {"question mark", {"--exclude", "b?.c"}, {"b1.c"}},
      {"class", {"--exclude", "[xy].dat"}, {"x.dat"}},
      {"folders only", {"--exclude", "cache/"}, {"cache/c.bin", "sub/cache/d.bin"}},
      {"double star", {"--exclude", "deep/**/z"}, {"deep/z", "deep/p/q/z"}},
      {"include before exclude", {"--include", "keep.tmp", "--exclude", "*.tmp"}, {"a.tmp"}},
      {"include after exclude", {"--exclude", "*.tmp", "--include", "keep.tmp"}, {"a.tmp", "keep.tmp"}},
      {"exclude-from with a re-include", {"--exclude-from", patterns}, {"a.tmp"}},
  };
  const std::set<std::string> all = filesBelow(src);
  int number = 0;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The rows share one bucket, so each sends below a prefix of its own, row1/, row2/ and so on.
    // The closing slash keeps one row's prefix from being the start of another's.
    const std::string prefix = "row" + std::to_string(++number) + "/";
    std::vector<std::string> args = {"sync", src, ":" + prefix};
    args.insert(args.end(), row.options.begin(), row.options.end());
    RunResult sent = run(args);
    EXPECT_EQ(sent.status, 0) << sent.err;
    // All names less the row's exceptions: of the 16 files the row "star" leaves out 2, and 14
    // keys must be found.
    std::set<std::string> expected;
    for (const std::string& name : all)
      if (!row.left.contains(name)) expected.insert(name);
    EXPECT_EQ(keysUnder(prefix), expected);
  }
}

TEST_F(FilterTest, IgnoreFilesNestAndAFilteredFolderIsNotRead) {
  const std::string src = local.path() + "/src";
  // Three kinds of line: *.log holds at any depth, build/ takes the folder with all below it, and
  // /only-top holds beside this ignore file only, which is why sub/only-top is sent.
  local.write("src/.bucketdeskignore", "*.log\nbuild/\n/only-top\n");
  local.write("src/a.log", "log");
  local.write("src/only-top", "top");
  local.write("src/keep", "keep");
  // The deeper file is asked before the one above it: !keep.log wins over the *.log of src, while
  // sub/b.log, which no line here matches, still falls to *.log.
  local.write("src/sub/.bucketdeskignore", "!keep.log\nsecret\n");
  local.write("src/sub/keep.log", "kept by the deeper file");
  local.write("src/sub/b.log", "log");
  local.write("src/sub/only-top", "not anchored here");
  local.write("src/sub/secret", "secret");
  local.write("src/secret", "the deeper file's line holds below it only");
  local.write("src/build/out.o", "built");
  // A pipe inside the left-out folder: read, it would fail the sync.
  ASSERT_EQ(::mkfifo((src + "/build/pipe").c_str(), 0600), 0);

  RunResult sent = run({"sync", src, ":p/", "-v"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  // The ignore files are sent like other files. secret is there from the top folder, and
  // sub/secret is not.
  EXPECT_EQ(keysUnder("p/"), (std::set<std::string>{".bucketdeskignore", "keep", "secret", "sub/.bucketdeskignore",
                                                      "sub/keep.log", "sub/only-top"}));
  // The blank before the 0 keeps "10 failed" from matching.
  EXPECT_THAT(sent.err, HasSubstr(" 0 failed"));

  // upload takes the same files, below the folder it is given.
  RunResult uploaded = run({"upload", src});
  EXPECT_EQ(uploaded.status, 0) << uploaded.err;
  EXPECT_EQ(keysUnder("src/"), keysUnder("p/"));
}

TEST_F(FilterTest, DeleteSparesWhatIsLeftOutInBothDirections) {
  const std::string src = local.path() + "/src";
  local.write("src/.bucketdeskignore", "node_modules/\n");
  local.write("src/a.txt", "a");
  // The same bytes as the local file. Of the four keys put here, p/gone.txt is the one that
  // --delete may remove: it has no local file and no filter names it.
  put("p/a.txt", "a");
  put("p/b.tmp", "only in the bucket, excluded");
  put("p/node_modules/x.js", "below a folder the ignore file leaves out");
  put("p/gone.txt", "only in the bucket");
  RunResult up = run({"sync", src, ":p/", "--delete", "--exclude", "*.tmp", "-v"});
  EXPECT_EQ(up.status, 0) << up.err;
  // With -v deletions are listed on standard output, so a planned deletion of the excluded key
  // would show here even if the key were still there.
  EXPECT_EQ(up.out.find("delete p/b.tmp"), std::string::npos) << up.out;
  EXPECT_EQ(keysUnder("p/"), (std::set<std::string>{".bucketdeskignore", "a.txt", "b.tmp", "node_modules/x.js"}));

  // Down: excluded keys are not received, excluded local files not deleted.
  const std::string down = local.path() + "/down";
  // The bucket holds p/.bucketdeskignore with another line, node_modules/. That local-only/notes
  // must survive shows that the destination folder's own rules count in this run.
  local.write("down/.bucketdeskignore", "local-only/\n");
  local.write("down/local.tmp", "excluded by the option");
  local.write("down/local-only/notes", "excluded by the folder's ignore file");
  local.write("down/extra", "not excluded: deleted");
  age(down);
  // node_modules/ is given as an option because the ignore file in down does not name it; without
  // it p/node_modules/x.js would be received.
  RunResult get = run({"sync", ":p/", down, "--delete", "--exclude", "*.tmp", "--exclude", "node_modules/"});
  EXPECT_EQ(get.status, 0) << get.err;
  // a.txt has been received and extra deleted. local.tmp is spared by the option, local-only/notes
  // by the ignore file.
  EXPECT_EQ(filesBelow(down), (std::set<std::string>{".bucketdeskignore", "a.txt", "local.tmp", "local-only/notes"}));
}

TEST_F(FilterTest, CheckPrintsEachDifferenceAndSaysSoInItsStatus) {
  const std::string src = local.path() + "/src";
  local.write("src/a.txt", "aaaa");
  local.write("src/b/c.txt", "cccc");
  local.write("src/skip.tmp", "left out");
  age(src);
  ASSERT_EQ(run({"sync", src, ":p/", "--exclude", "*.tmp"}).status, 0);
  // One check and what goes before it. The changes add up from row to row, so the rows cannot be
  // reordered or run singly: p/extra, put in the third, is why later rows exclude extra or expect
  // it.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> change;
    std::string out;
    int status;
    std::string summary;
  };
  const std::string down = local.path() + "/down";
  // Standard output has "+" for a name only in the source, "-" for one only in the destination and
  // "*" for a difference, with the full key in both directions. The status is 0 when all is the
  // same, 1 for differences and 2 for a failure, which outranks them: the last row has both. In
  // the --checksum row cccc and CCCC are both 4 bytes long, so that only their content tells them
  // apart.
  const Case cases[] = {
      {"the same", {src, ":p/", "--exclude", "*.tmp"}, [] {}, "", 0,
       "check: 0 only in the source, 0 only in the destination, 0 differ, 2 the same, 0 failed\n"},
      {"an excluded name counted", {src, ":p/"}, [] {}, "+ p/skip.tmp\n", 1, "1 only in the source"},
      {"only in the bucket", {src, ":p/", "--exclude", "*.tmp"}, [&] { put("p/extra", "x"); }, "- p/extra\n", 1,
       "1 only in the destination"},
      {"another size", {src, ":p/", "--exclude", "*.tmp", "--exclude", "extra"},
       [&] { local.write("src/a.txt", "longer"); age(src); }, "* p/a.txt\n", 1, "1 differ"},
      {"same size, another content, with --checksum",
       {src, ":p/", "--exclude", "*.tmp", "--exclude", "extra", "--checksum"},
       [&] { put("p/a.txt", "aaaa"); put("p/b/c.txt", "CCCC"); local.write("src/a.txt", "aaaa"); age(src); },
       "* p/b/c.txt\n", 1, "1 differ, 1 the same"},
      {"down, only in the bucket", {":p/", down}, [&] { local.write("down/b/c.txt", "CCCC"); age(down); },
       "+ p/a.txt\n+ p/extra\n", 1, "2 only in the source"},
      {"down, only in the folder", {":p/b/", down + "/b"}, [&] { local.write("down/b/mine", "m"); },
       "- p/b/mine\n", 1, "1 only in the destination, 0 differ, 1 the same"},
      {"a failure", {src, ":p/", "--exclude", "extra"},
       [&] { ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0600), 0); }, "+ p/skip.tmp\n", 2, "1 failed"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    row.change();
    // Taken after the row's change, so that a difference found below can come from the check
    // alone.
    const std::string before = sandbox.listingAnswer();
    std::vector<std::string> args = {"check"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunResult checked = run(args);
    EXPECT_EQ(checked.status, row.status) << checked.err;
    EXPECT_EQ(checked.out, row.out);
    EXPECT_THAT(checked.err, HasSubstr(row.summary));
    EXPECT_EQ(sandbox.listingAnswer(), before) << "nothing sent, nothing deleted";
  }
  // A pattern file that cannot be read must end the run with an error; going on without its
  // patterns would compare names meant to be left out.
  RunResult missing = run({"check", src, ":p/", "--exclude-from", local.path() + "/no-such-file"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(missing.err, HasSubstr("no-such-file"));
}

TEST_F(FilterTest, FilterOptionsBelongToSyncAndCheck) {
  // Beside the options given to the wrong command there are two other cases: a pattern that is
  // empty, and --delete for check, which changes nothing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"upload", "x", "--exclude", "*.tmp"}, {"list", "--include=a"},
        {"get", "k", "--exclude-from", "f"}, {"sync", "d", ":p", "--exclude="}, {"check", "d", ":p", "--delete"}}) {
    // No sandbox address is passed, since the arguments alone must be enough for the refusal.
    RunResult refused = runCli(args, cleanEnvironment());
    EXPECT_EQ(refused.status, 2) << args.front() << ": " << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("--")) << refused.err;
  }
}

}  // namespace
}  // namespace bucketdesk::testing
