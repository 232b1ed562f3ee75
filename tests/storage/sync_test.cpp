/*
 * Checks the local side of a sync, the walk through a folder, and the wording of the final
 * summary. The walk tests build real files, links and a socket in a temporary folder, and walked()
 * runs a FolderWalk to its end to compare the result as a list. Entries have to arrive in the byte
 * order of their full keys, and one that cannot be used is reported in its place without ending
 * the walk. The summary tests fill in the counts by hand and transfer nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "fileHandle.h"
#include "sandboxProcess.h"
#include "sync.h"

namespace bucketdesk {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::TempDir;
namespace fs = std::filesystem;

// Each entry of a walk: its key and, for a problem, the problem.
std::vector<std::pair<std::string, std::string>> walked(const std::string& folder, const std::string& prefix,
                                                        bool checkKeys = true) {
  // Holds copies of key and problem, so the list stays usable after the walk is gone. An empty
  // problem marks an ordinary file.
  std::vector<std::pair<std::string, std::string>> entries;
  FolderWalk walk(folder, prefix, checkKeys);
  while (const LocalEntry* entry = walk.next()) entries.emplace_back(entry->key, entry->problem);
  return entries;
}

TEST(FolderWalk, YieldsKeysInByteOrderAcrossFolders) {
  TempDir dir;
  // A folder's keys go on with "/" (0x2F): after "a-" and "a." names, before "a0" and "aa".
  const std::vector<std::string> names = {"a/x", "a/b/c", "a.txt", "a-b", "a0", "aa", "A", "é", "中", "a/b.c",
                                          "a/b-c/d", "z/y/x/w", ".dot", "~"};
  for (const std::string& name : names) dir.write("root/" + name, name);
  // Folders without files must add no keys, so these two do not appear in the expected list.
  fs::create_directories(dir.path() + "/root/empty/deeper");

  std::vector<std::string> expected;
  for (const std::string& name : names) expected.push_back("pre/" + name);
  // std::string compares bytes as unsigned values, so "é" and "中" come after "~". Around the
  // folder the order is a-b, a.txt, a/b-c/d, a/b.c, a/b/c, a/x, a0, aa; walking "a" as soon as its
  // bare name is reached would put its files too early.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> keys;
  for (const auto& [key, problem] : walked(dir.path() + "/root", "pre/")) {
    keys.push_back(key);
    EXPECT_EQ(problem, "") << key;
  }
  EXPECT_THAT(keys, ElementsAreArray(expected));
}

TEST(FolderWalk, EntriesThatAreNoFilesAreProblemsInTheirPlace) {
  TempDir dir;
  const std::string root = dir.path() + "/root";
  dir.write("root/file", "12345");
  dir.write("outside/target", "t");
  fs::create_symlink(dir.path() + "/outside/target", root + "/link-to-file");
  fs::create_symlink(dir.path() + "/outside", root + "/link-to-folder");
  fs::create_symlink(root + "/missing", root + "/broken");
  FileHandle socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the zeroed address then supplies the
  // terminator.
  std::strncpy(address.sun_path, (root + "/socket").c_str(), sizeof address.sun_path - 1);
  // Binding creates the socket's entry in the folder, which the walk then has to report.
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  // The byte 0xff cannot occur in valid UTF-8, so this name cannot be a key.
  dir.write(std::string("root/bad\xff"), "not UTF-8");

  EXPECT_THAT(walked(root, ""),
              ElementsAre(std::pair<std::string, std::string>{"bad\xff", "The name is not valid UTF-8"},
                          std::pair<std::string, std::string>{"broken", "Cannot follow the link: No such file or directory"},
                          std::pair<std::string, std::string>{"file", ""},
                          std::pair<std::string, std::string>{"link-to-file", ""},
                          std::pair<std::string, std::string>{"link-to-folder",
                                                              "it is a link to a folder, which is not followed"},
                          std::pair<std::string, std::string>{"socket", "it is a socket, not a regular file"}));
  // Without the key check, a name that is no key is a file like any other.
  EXPECT_EQ(walked(root, "", false).front(), (std::pair<std::string, std::string>{"bad\xff", ""}));

  FolderWalk walk(root, "", true);
  const LocalEntry* entry = nullptr;
  // Stops at the wanted entry or at the end of the walk, where entry becomes null and the
  // assertion below fails instead of a null pointer being read.
  while ((entry = walk.next()) && entry->key != "link-to-file") {
  }
  ASSERT_NE(entry, nullptr);
  // The target holds the single byte "t", while the link's own size would be the length of the
  // path it stores.
  EXPECT_EQ(entry->size, 1) << "a link to a file is its target";
  EXPECT_EQ(entry->path, root + "/link-to-file");
}

// A missing folder and a plain file are both refused by the constructor, before next() is called.
TEST(FolderWalk, AMissingFolderIsAFileError) {
  TempDir dir;
  EXPECT_THROW(FolderWalk(dir.path() + "/absent", "", true), FileError);
  dir.write("plain", "x");
  EXPECT_THROW(FolderWalk(dir.path() + "/plain", "", true), FileError);
}

TEST(SyncSummary, GroupsDigitsAndNamesTheDirection) {
  SyncCounts counts;
  counts.transferred = 12;
  counts.unchanged = 3412;
  counts.failed = 1234567;
  // Left at its defaults, which are an upload and a real run. The same counts serve both
  // directions, so the two lines differ in wording alone.
  SyncOptions up;
  EXPECT_EQ(syncSummary(counts, up), "sync: 12 uploaded, 3,412 unchanged, 0 deleted, 1,234,567 failed");
  SyncOptions down;
  down.direction = SyncDirection::Down;
  down.dryRun = true;
  EXPECT_EQ(syncSummary(counts, down), "sync (dry run): 12 to download, 3,412 unchanged, 0 to delete, 1,234,567 failed");
  EXPECT_EQ(groupedNumber(0), "0");
  // 999 and 1000 stand on either side of the point where the first comma appears.
  EXPECT_EQ(groupedNumber(999), "999");
  EXPECT_EQ(groupedNumber(1000), "1,000");
}

}  // namespace
}  // namespace bucketdesk
