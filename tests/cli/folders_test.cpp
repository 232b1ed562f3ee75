/*
 * Tests how the tool treats keys with a common prefix as folders: listing them, as text and as
 * JSON, fetching one and deleting below one. The fixture fills a sandbox bucket once per test, and
 * the tests run the tool against it and compare its output, the saved files or a new listing. The
 * key "a/" is both a stored object and the prefix of others, so the cases have to tell the object
 * from the folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cliRun.h"

namespace bucketdesk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The first column of each line, with "/" after the entries whose other columns are "-".
std::vector<std::string> shownEntries(const std::string& out) {
  std::vector<std::string> shown;
  for (const std::string& line : lines(out)) {
    std::vector<std::string> columns = fields(line);
    EXPECT_EQ(columns.size(), 3u) << line;
    // An object whose key ends in "/" is printed with a size and a time, a folder with "-" in both
    // columns. So the line "a/", "-", "-" becomes "a/ (folder)", while the stored object "a/"
    // stays "a/".
    const bool folder = columns.size() == 3 && columns[1] == "-" && columns[2] == "-";
    shown.push_back(columns.at(0) + (folder ? " (folder)" : ""));
  }
  return shown;
}

// A bucket of folders: a/x/ (two objects), a/ (one object and its own key "a/"), b-
// (two), Ärger/ (one) and one object at the top.
class FoldersCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // seed takes a count, a prefix and a size, and numbers the keys from 0 with seven digits: this
    // call stores a/x/0000000 and a/x/0000001 with 3 zero bytes each.
    sandbox.seed(2, "a/x/", 3);
    sandbox.seed(1, "a/", 4);
    sandbox.seed(2, "b-", 5);
    sandbox.seed(1, "Ärger/", 6);
    sandbox.seed(1, "top", 7);
    // The empty object "a/" comes through the tool, as its key has no number. It brings the bucket
    // to 8 objects.
    RunResult marker = runCli({"upload", files.write("empty", ""), "--key", "a/"}, env());
    ASSERT_EQ(marker.status, 0) << marker.err;
  }
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) { return sandboxEnvironment(sandbox, extra); }
  // One line per object, without folders, as list is given no delimiter. Its size is the number of
  // objects left.
  std::vector<std::string> listed() { return lines(runCli({"list"}, env()).out); }

  SandboxProcess sandbox;
  TempDir files;
};

TEST_F(FoldersCli, LsAndListWithADelimiter) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> shown;
  };
  // The entries come in byte order, so Ärger/, whose first UTF-8 byte is above all ASCII, follows
  // top0000000. With the delimiter "-" the two b- keys fold into one entry, and slashes no longer
  // group anything. With --max 2 the folder a/x/ would be the third entry and is cut off; if
  // folders did not count, it would still be shown.
  const Case cases[] = {
      {"ls at the top", {"ls"}, {"a/ (folder)", "b-0000000", "b-0000001", "top0000000", "Ärger/ (folder)"}},
      {"ls of a folder, its own key first", {"ls", "a"}, {"a/", "a/0000000", "a/x/ (folder)"}},
      {"ls with the trailing slash", {"ls", "a/"}, {"a/", "a/0000000", "a/x/ (folder)"}},
      {"ls of a non-ASCII folder", {"ls", "Ärger"}, {"Ärger/0000000"}},
      {"ls of no such folder", {"ls", "none"}, {}},
      {"another delimiter", {"list", "--delimiter", "-"}, {"a/", "a/0000000", "a/x/0000000", "a/x/0000001", "b- (folder)",
                                                           "top0000000", "Ärger/0000000"}},
      {"a prefix and --max counting folders", {"list", "--prefix", "a/", "--delimiter=/", "--max", "2"}, {"a/", "a/0000000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = runCli(c.args, env());
    ASSERT_EQ(run.status, 0) << run.err;
    // This holds for the missing folder too: listing nothing is a success without a message.
    EXPECT_THAT(run.err, IsEmpty());
    EXPECT_THAT(shownEntries(run.out), ElementsAreArray(c.shown));
  }
}

TEST_F(FoldersCli, JsonHoldsItemsAndCommonPrefixes) {
  RunResult run = runCli({"ls", "--json"}, env());
  ASSERT_EQ(run.status, 0) << run.err;
  nlohmann::json answer = nlohmann::json::parse(run.out);
  EXPECT_EQ(answer["commonPrefixes"], nlohmann::json::array({"a/", "Ärger/"}));
  std::vector<std::string> keys;
  for (const auto& item : answer["items"]) keys.push_back(item["key"]);
  EXPECT_THAT(keys, ElementsAre("b-0000000", "b-0000001", "top0000000"));
  // Parsing loses the order of the members, so the text itself is checked for items coming first.
  EXPECT_EQ(run.out.substr(0, 10), "{\"items\":[");

  // A listing by folders has commonPrefixes even when it is empty; the flat list below, without a
  // delimiter, leaves the member out.
  RunResult empty = runCli({"ls", "none", "--json"}, env());
  EXPECT_EQ(empty.out, "{\"items\":[],\"commonPrefixes\":[]}\n");
  RunResult flat = runCli({"list", "--prefix", "none", "--json"}, env());
  EXPECT_EQ(flat.out, "{\"items\":[]}\n");
}

TEST_F(FoldersCli, GetOfAFolderSavesItsObjectsAtTheirRelativePaths) {
  RunResult got = runCli({"get", "a/", "-o", files.path() + "/out"}, env());
  ASSERT_EQ(got.status, 0) << got.err;
  // The folder's own prefix is cut off: a/0000000 is saved as out/0000000, not as out/a/0000000.
  EXPECT_EQ(fileContents(files.path() + "/out/0000000"), std::string(4, '\0'));
  EXPECT_EQ(fileContents(files.path() + "/out/x/0000001"), std::string(3, '\0'));
  std::vector<std::string> saved;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(files.path() + "/out"))
    if (entry.is_regular_file()) saved.push_back(std::filesystem::relative(entry.path(), files.path() + "/out"));
  // A directory iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(saved.begin(), saved.end());
  // Three files for four objects: the key "a/" has nothing left after the prefix and makes no
  // file.
  EXPECT_THAT(saved, ElementsAre("0000000", "x/0000000", "x/0000001"));

  RunResult none = runCli({"get", "nothing/", "-o", files.path() + "/none"}, env());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "bucketdesk-cli: get nothing/: no objects under this folder\n");
}

TEST_F(FoldersCli, DeleteUnderAPrefixCountsAsksAndDeletes) {
  const std::size_t all = listed().size();
  // runCli() gives the tool no terminal, so it cannot ask. It must count the four objects, a/
  // itself among them, and stop.
  RunResult unasked = runCli({"delete", "--prefix", "a/"}, env());
  EXPECT_EQ(unasked.status, 1);
  EXPECT_EQ(unasked.err,
            "4 objects under a/ in the bucket " + sandbox.settings().bucket +
                "\nbucketdesk-cli: nothing deleted; without a terminal to ask on, add --force to delete them\n");
  EXPECT_EQ(listed().size(), all);

  // The answer is typed on a terminal. The first run declines and the listing must be unchanged;
  // the next confirms and two objects go, leaving 6 of 8.
  RunResult declined = runCliOnTerminal({"delete", "--prefix", "a/x/"}, env(), {}, "n\n");
  EXPECT_EQ(declined.status, 1);
  EXPECT_THAT(declined.out, HasSubstr("Delete 2 objects? [y/N] "));
  EXPECT_THAT(declined.out, HasSubstr("nothing deleted"));
  EXPECT_EQ(listed().size(), all);

  RunResult confirmed = runCliOnTerminal({"delete", "--prefix", "a/x/"}, env(), {}, "y\n");
  EXPECT_EQ(confirmed.status, 0) << confirmed.out;
  EXPECT_THAT(confirmed.out, HasSubstr("deleted 2 of 2 objects"));
  EXPECT_EQ(listed().size(), all - 2);

  // The prefix is plain text and needs no slash: "a" matches the two keys still there, a/ and
  // a/0000000, but not Ärger/0000000.
  RunResult forced = runCli({"delete", "--prefix", "a", "--force"}, env());
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_THAT(forced.err, HasSubstr("deleted 2 of 2 objects"));
  EXPECT_THAT(listed(), ElementsAre(::testing::StartsWith("b-0000000"), ::testing::StartsWith("b-0000001"),
                                    ::testing::StartsWith("top0000000"), ::testing::StartsWith("Ärger/0000000")));

  // The four objects of the last listing. --all takes the place of a prefix, so the message has no
  // "under".
  RunResult everything = runCli({"delete", "--all", "--force"}, env());
  EXPECT_EQ(everything.status, 0) << everything.err;
  EXPECT_THAT(everything.err, HasSubstr("4 objects in the bucket"));
  EXPECT_THAT(listed(), IsEmpty());
}

}  // namespace
}  // namespace bucketdesk::testing
