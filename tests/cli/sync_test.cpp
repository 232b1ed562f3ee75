/*
 * Runs the tool's sync command between temporary folders and a bucket, then checks the exit
 * status, the printed lines, the summary and what both sides hold afterwards. Most tests share a
 * fixture that starts a sandbox service and offers helpers to put, remove and list objects. The
 * decision under test compares sizes first and then times, so the tests set file times relative to
 * an object's putTime instead of waiting for the clock. Transfers are also watched through a proxy
 * and on a terminal, and the last test replaces the sandbox with a server that gives a prepared
 * listing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cliRun.h"
#include "faultyProxy.h"
#include "fileHandle.h"
#include "listing.h"
#include "pagedListing.h"

namespace bucketdesk::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace fs = std::filesystem;

// Every regular file below root: its path relative to root and its bytes.
std::map<std::string, std::string> treeOf(const std::string& root) {
  // Paths are relative, so trees under different roots compare equal. A missing root gives an
  // empty map, and folders leave no entry, so an empty folder is invisible here.
  std::map<std::string, std::string> tree;
  if (!fs::exists(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) tree[fs::relative(entry.path(), root).string()] = fileContents(entry.path().string());
  return tree;
}

void setModified(const std::string& path, std::int64_t seconds) {
  // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
  // modification time, set to a whole second.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  // A failed ASSERT returns from this helper alone; the calling test records the failure and
  // carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path << ": " << std::strerror(errno);
}

// Every file below root made an hour old, so that a sync right after sees the objects as the newer side.
void age(const std::string& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) setModified(entry.path().string(), std::time(nullptr) - 3600);
}

// Whole seconds, the unit in which the tests compare it with a row's putTime.
std::int64_t modifiedSeconds(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mtim.tv_sec;
}

// The search moves on by one character after a match, so overlapping matches count: "aa" is found
// twice in "aaa".
std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Each test gets a new sandbox and empty folders, so bucket contents and log counts start from
// nothing and no test depends on another.
class SyncTest : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args) { return runCli(args, sandboxEnvironment(sandbox)); }
  RunResult sync(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"sync"};
    all.insert(all.end(), args.begin(), args.end());
    return run(all);
  }
  // Puts bytes into the bucket as key, replacing what is there.
  void put(const std::string& key, const std::string& bytes) {
    // The same scratch file is rewritten for each object; --key gives the object its name, so the
    // file's own name never reaches the bucket.
    const std::string file = scratch.write("put", bytes);
    RunResult upload = run({"upload", file, "--key", key, "--overwrite"});
    ASSERT_EQ(upload.status, 0) << upload.err;
  }
  // Deletes with the tool's own delete command, which the sandbox logs as a change like an upload.
  void remove(const std::string& key) {
    RunResult gone = run({"delete", key});
    ASSERT_EQ(gone.status, 0) << gone.err;
  }
  // The bucket's objects: key and row.
  std::map<std::string, ListingRow> objects() {
    // Rows are stored by key in a map, which sorts by bytes. keys() relies on that for its order,
    // so it cannot tell in which order the service listed them.
    std::map<std::string, ListingRow> rows;
    for (ListingRow& row : parseListing(sandbox.listingAnswer()).rows) rows[row.key] = row;
    return rows;
  }
  std::vector<std::string> keys() {
    std::vector<std::string> all;
    for (const auto& [key, row] : objects()) all.push_back(key);
    return all;
  }
  // The number of uploads and deletions the sandbox has logged, once at least `least` are
  // (a request's log line trails its answer).
  std::size_t changesAtSandbox(std::size_t least) {
    // The space in "POST / " keeps the first count from taking in "POST /delete/" requests. The
    // second function decides when the log shows enough, so a caller passes the number of changes
    // it knows were made.
    return waitFor(
        [&] {
          const std::string log = sandbox.log();
          return countOf(log, "POST / ") + countOf(log, "POST /delete/");
        },
        [&](std::size_t changes) { return changes >= least; });
  }

  SandboxProcess sandbox;
  // The folders a test syncs live in local. The source file of put() lives in scratch, so it never
  // turns up in a synced tree.
  TempDir local;
  TempDir scratch;
};

// A tree whose names test the key order: "-" and "." sort before "/", so "a-b" and
// "a.txt" come before the folder a's files, and non-ASCII after every ASCII name.
const std::map<std::string, std::string> kTree = {
    {"a-b", "dash"},
    {"a.txt", "dot"},
    {"a/b/c.txt", "deep"},
    {"a/b.txt", "beside the folder b"},
    {"a/empty", ""},
    {"a b/ü.txt", "umlaut"},
    {"中文/文件.txt", "zhongwen"},
    {"emoji 😀", "smile"},
    {".hidden", "dot file"},
    {"x/.y/z", "hidden folder"},
    {"percent%20and+plus&=?#", "odd"},
    {"back\\slash", "backslash"},
    {"big.bin", std::string(300 * 1024, 'b')},
};

TEST_F(SyncTest, UpAndDownOfANestedTreeThenASecondSyncSendsNothing) {
  for (const auto& [path, bytes] : kTree) local.write("src/" + path, bytes);
  age(local.path() + "/src");
  std::vector<std::string> expectedKeys, uploadLines;
  for (const auto& [path, bytes] : kTree) expectedKeys.push_back("tree/" + path);
  std::sort(expectedKeys.begin(), expectedKeys.end());  // by bytes, as the service lists
  for (const std::string& key : expectedKeys) uploadLines.push_back("upload " + key);

  // The prefix is written as ":tree" here and as ":tree/" further down; both must give keys that
  // begin with "tree/", or the later syncs would not find the same objects.
  RunResult up = sync({local.path() + "/src", ":tree", "-v"});
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_THAT(lines(up.out), ElementsAreArray(uploadLines)) << "one line per upload, in key order";
  // kTree has 13 files, the empty one included: a file of zero bytes is uploaded and counted like
  // the others.
  EXPECT_EQ(up.err, "sync: 13 uploaded, 0 unchanged, 0 deleted, 0 failed\n");
  EXPECT_THAT(keys(), ElementsAreArray(expectedKeys));

  const std::string down = local.path() + "/down";
  RunResult get = sync({":tree/", down});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_THAT(get.out, IsEmpty()) << "no lines without -v";
  EXPECT_EQ(get.err, "sync: 13 downloaded, 0 unchanged, 0 deleted, 0 failed\n");
  EXPECT_EQ(treeOf(down), kTree);
  // substr(5) drops "tree/" from the key, which leaves the path below the folder. Since the file
  // takes the object's time, the next sync down sees equal times and has nothing to fetch.
  for (const auto& [key, row] : objects())
    EXPECT_EQ(modifiedSeconds(down + "/" + key.substr(5)), row.putTime) << key << " takes the upload time";

  // The first sync up made 13 uploads and the sync down changed nothing at the service. Waiting
  // for all 13 log lines keeps a late one from looking like a change made by the repeated syncs.
  const std::size_t changes = changesAtSandbox(13);
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"up again", {local.path() + "/src", ":tree/", "-v"}}, {"down again", {":tree/", down, "-v"}}}) {
    SCOPED_TRACE(name);
    RunResult again = sync(args);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.out, Not(HasSubstr("upload "))) << again.out;
    EXPECT_THAT(again.out, Not(HasSubstr("download "))) << again.out;
    // The summary begins with "0 uploaded" or "0 downloaded" depending on the direction, so the
    // check covers the part both share.
    EXPECT_THAT(again.err, HasSubstr(" 13 unchanged, 0 deleted, 0 failed\n"));
  }
  EXPECT_EQ(changesAtSandbox(changes), changes);
  EXPECT_EQ(treeOf(down), kTree);
}

// Each row changes one file or object after a first sync; the second sync's line for it says what it did.
TEST_F(SyncTest, UpSendsWhatChanged) {
  const std::string src = local.path() + "/src";
  const char* names[] = {"unchanged", "same-size-newer", "same-content-newer", "same-size-older", "resized",
                         "deleted-locally", "deleted-remotely"};
  for (const char* name : names) local.write(std::string("src/") + name, "original");
  age(src);
  ASSERT_EQ(sync({src, ":p/"}).status, 0);
  std::map<std::string, ListingRow> before = objects();
  // One object's time stands for all of them: they were uploaded in one run, and the shifts of 100
  // seconds below are meant to be far larger than the gaps between them.
  const std::int64_t putTime = before["p/unchanged"].putTime;

  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    std::string line;     // the -v line for it; empty for none
    std::string content;  // the object's afterwards; empty when there is none
  };
  // Each change receives the path of its file, and captures what else it needs. The name is both
  // the file's name and the key after "p/".
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, "skip p/unchanged: same size, not newer", "original"},
      {"same-size-newer",
       [&](const std::string& path) {
         // "ORIGINAL" has the same 8 bytes in length as "original", so the size gives nothing
         // away. The time is set after the write, because writing sets it to now.
         local.write("src/same-size-newer", "ORIGINAL");
         setModified(path, putTime + 100);
       },
       "upload p/same-size-newer", "ORIGINAL"},
      {"same-content-newer", [&](const std::string& path) { setModified(path, putTime + 100); },
       "skip p/same-content-newer: same hash", "original"},
      // Older than the object and the same size: the sizes and times decide without --checksum.
      {"same-size-older",
       [&](const std::string& path) {
         // The content differs, but size and time do not show it, so the plain sync leaves the
         // object as it was. The --checksum run at the end finds this file.
         local.write("src/same-size-older", "ORIGINAL");
         setModified(path, putTime - 100);
       },
       "skip p/same-size-older: same size, not newer", "original"},
      {"resized",
       [&](const std::string& path) {
         // The file is older than the object and is still sent: a different size is enough,
         // whatever the times say.
         local.write("src/resized", "longer than before");
         setModified(path, putTime - 100);
       },
       "upload p/resized", "longer than before"},
      {"deleted-locally", [](const std::string& path) { fs::remove(path); }, "", "original"},
      {"deleted-remotely", [&](const std::string&) { remove("p/deleted-remotely"); }, "upload p/deleted-remotely",
       "original"},
  };
  // All changes are made before the one sync that follows, so its summary covers every row of the
  // table.
  for (const Case& c : cases) c.change(src + "/" + c.name);
  RunResult second = sync({src, ":p/", "-v"});
  EXPECT_EQ(second.status, 0) << second.err;
  // Uploaded are same-size-newer, resized and deleted-remotely; unchanged are unchanged,
  // same-content-newer and same-size-older. The object of deleted-locally is in neither count,
  // since its file is gone and --delete was not given.
  EXPECT_EQ(second.err, "sync: 3 uploaded, 3 unchanged, 0 deleted, 0 failed\n");
  // The comma operator runs the sync down first and then hands the folder to treeOf, so remote
  // holds the bucket's contents as files.
  const std::map<std::string, std::string> remote = treeOf((sync({":p/", local.path() + "/check"}), local.path() + "/check"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.line.empty()) {
      EXPECT_THAT(lines(second.out), Contains(c.line));
    }
    EXPECT_THAT(second.out, Not(HasSubstr("p/deleted-locally")));
    // The map is const, so a missing name is looked up with count and read as empty text, the same
    // value the table uses for no object.
    EXPECT_EQ(remote.count(c.name) ? remote.at(c.name) : "", c.content);
  }

  // --checksum compares the hashes whatever the times say.
  RunResult checked = sync({src, ":p/", "--checksum", "-v"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_THAT(lines(checked.out), Contains("upload p/same-size-older"));
  EXPECT_THAT(lines(checked.out), Contains("skip p/unchanged: same hash"));
  // Six files are left on this side. Only same-size-older differs from its object by now, since
  // the run before already sent the other changes; that makes 1 uploaded and 5 unchanged.
  EXPECT_EQ(checked.err, "sync: 1 uploaded, 5 unchanged, 0 deleted, 0 failed\n");
}

TEST_F(SyncTest, DownReceivesWhatChanged) {
  const char* names[] = {"unchanged", "same-size-newer", "resized", "deleted-locally", "deleted-remotely",
                         "local-same-size-newer"};
  for (const char* name : names) put(std::string("p/") + name, "original");
  const std::string dest = local.path() + "/dest";
  ASSERT_EQ(sync({":p", dest}).status, 0);

  put("p/same-size-newer", "ORIGINAL");
  // The object was replaced within the second: the file is made older than it instead of waiting.
  setModified(dest + "/same-size-newer", objects()["p/same-size-newer"].putTime - 10);
  put("p/resized", "longer than before");
  fs::remove(dest + "/deleted-locally");
  remove("p/deleted-remotely");
  // The local file is changed and made newer than its object. Going down, that counts as nothing
  // to fetch, so the local edit survives until --checksum is given.
  local.write("dest/local-same-size-newer", "ORIGINAL");
  setModified(dest + "/local-same-size-newer", objects()["p/local-same-size-newer"].putTime + 100);

  RunResult second = sync({":p", dest, "-v"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(lines(second.out), AllOf(Contains("skip p/unchanged: same size, not newer"),
                                       Contains("download p/same-size-newer"), Contains("download p/resized"),
                                       Contains("download p/deleted-locally"),
                                       Contains("skip p/local-same-size-newer: same size, not newer")));
  // The two unchanged are unchanged and local-same-size-newer. The file of deleted-remotely has no
  // object any more and is left out of the counts, because without --delete it simply stays.
  EXPECT_EQ(second.err, "sync: 3 downloaded, 2 unchanged, 0 deleted, 0 failed\n");
  const std::map<std::string, std::string> expected = {
      {"unchanged", "original"},        {"same-size-newer", "ORIGINAL"},          {"resized", "longer than before"},
      {"deleted-locally", "original"},  {"deleted-remotely", "original"}, {"local-same-size-newer", "ORIGINAL"}};
  EXPECT_EQ(treeOf(dest), expected);

  RunResult checked = sync({":p", dest, "--checksum", "--delete", "-v"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_THAT(lines(checked.out), AllOf(Contains("download p/local-same-size-newer"), Contains("delete p/deleted-remotely")));
  // Five objects remain: the hash of local-same-size-newer differs and it is fetched, four match,
  // and the file without an object is deleted.
  EXPECT_EQ(checked.err, "sync: 1 downloaded, 4 unchanged, 1 deleted, 0 failed\n");
  EXPECT_EQ(fileContents(dest + "/local-same-size-newer"), "original");
  EXPECT_FALSE(fs::exists(dest + "/deleted-remotely"));
}

TEST_F(SyncTest, DeleteKeepsToItsLimitAndWaitsForEverythingElse) {
  for (const char* key : {"p/extra1", "p/extra2", "p/extra3", "p/kept", "other/outside"}) put(key, "x");
  local.write("src/kept", "x");
  const std::string src = local.path() + "/src";
  age(src);

  // The limit is all or nothing: with 3 deletions and a limit of 2, not even two are made. All
  // three count as failed and the status is 1.
  RunResult limited = sync({src, ":p/", "--delete", "--max-delete", "2"});
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(limited.err,
            "bucketdesk-cli: sync: 3 deletions are more than the limit of 2; nothing was deleted (raise --max-delete "
            "or add --force)\nsync: 0 uploaded, 1 unchanged, 0 deleted, 3 failed\n");
  EXPECT_EQ(keys().size(), 5u);

  // A name that fails holds every deletion back.
  const std::string socketPath = src + "/socket";
  FileHandle socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  // The structure starts zeroed and strncpy copies at most one byte less than the path field
  // holds, so the path stays terminated.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  // Binding creates the socket's entry in the folder, which gives the sync a name it cannot
  // upload.
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  // --force lifts the limit on deletions, so the failed name alone is what holds them back. The
  // summary counts that one name as failed, not the deletions that were withheld.
  RunResult blocked = sync({src, ":p/", "--delete", "--force"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.err,
            "bucketdesk-cli: sync p/socket: it is a socket, not a regular file\n"
            "bucketdesk-cli: sync: nothing was deleted, since 1 name failed\n"
            "sync: 0 uploaded, 1 unchanged, 0 deleted, 1 failed\n");
  EXPECT_EQ(keys().size(), 5u);
  // Closing the descriptor leaves the entry in the folder, so it is removed separately; otherwise
  // the next sync would fail on it again.
  socket.close();
  fs::remove(socketPath);

  // The limit of 2 is still given, and --force overrides it for the 3 deletions.
  RunResult forced = sync({src, ":p/", "--delete", "--max-delete=2", "--force", "-v"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out, "skip p/kept: same size, not newer\ndelete p/extra1\ndelete p/extra2\ndelete p/extra3\n");
  EXPECT_EQ(keys(), (std::vector<std::string>{"other/outside", "p/kept"})) << "nothing outside the prefix goes";

  // Down, the files only in the folder go.
  local.write("dest/kept", "x");
  // "extra/deep" sorts before "kept", so seeing its line last shows that deletions wait for the
  // end rather than follow key order.
  local.write("dest/extra/deep", "y");
  RunResult down = sync({":p", local.path() + "/dest", "--delete", "-v"});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out, "skip p/kept: same size, not newer\ndelete p/extra/deep\n") << "deletions come last";
  EXPECT_EQ(treeOf(local.path() + "/dest"), (std::map<std::string, std::string>{{"kept", "x"}}));
}

TEST_F(SyncTest, DryRunChangesNothing) {
  put("p/remote-only", "r");
  put("p/changed", "old");
  // 11 bytes against the object's 3: the sizes differ, so the file is due in both directions
  // whatever the times are.
  local.write("src/changed", "new content");
  local.write("src/local-only", "l");
  const std::string src = local.path() + "/src";
  const std::string dest = local.path() + "/not-yet";
  // Both log lines have to be there before the count is taken, or a late one would look like a
  // change made by a dry run.
  const std::size_t changes = changesAtSandbox(2);  // the two puts
  const std::map<std::string, std::string> tree = treeOf(src);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string summary;
  };
  // The planned actions are printed without -v here, unlike in a real sync. The bucket and src
  // serve all cases in turn, which works because no case changes them.
  const Case cases[] = {
      {"up", {src, ":p", "--dry-run", "--delete"},
       "upload p/changed\nupload p/local-only\ndelete p/remote-only\n",
       "sync (dry run): 2 to upload, 0 unchanged, 1 to delete, 0 failed\n"},
      {"down into a folder that does not exist", {":p", dest, "--dry-run", "--delete"},
       "download p/changed\ndownload p/remote-only\n",
       "sync (dry run): 2 to download, 0 unchanged, 0 to delete, 0 failed\n"},
      {"down", {":p", src, "--dry-run", "--delete"},
       "download p/changed\ndownload p/remote-only\ndelete p/local-only\n",
       "sync (dry run): 2 to download, 0 unchanged, 1 to delete, 0 failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult dry = sync(c.args);
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, c.out);
    EXPECT_EQ(dry.err, c.summary);
  }
  EXPECT_EQ(changesAtSandbox(changes), changes);
  EXPECT_EQ(treeOf(src), tree);
  // Not even the destination folder may be created by a dry run.
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(keys(), (std::vector<std::string>{"p/changed", "p/remote-only"}));
}

TEST_F(SyncTest, KeysWithoutAPathOfTheirOwnFailGoingDown) {
  put("p/a//b", "double slash");
  put("p/./c", "dot");
  put("p/folder/", "");
  put("p/fine", "fine");
  RunResult down = sync({":p", local.path() + "/dest", "-v"});
  EXPECT_EQ(down.status, 1);
  const std::string reason = ": the key has empty, \".\" or \"..\" parts, so it has no path of its own in a folder\n";
  // "." sorts before "a", so "p/./c" is reported before "p/a//b". The two bad keys fail by
  // themselves: "p/fine" still arrives, and the folder marker counts as unchanged.
  EXPECT_EQ(down.err, "bucketdesk-cli: sync p/./c" + reason + "bucketdesk-cli: sync p/a//b" + reason +
                          "sync: 1 downloaded, 1 unchanged, 0 deleted, 2 failed\n");
  EXPECT_EQ(down.out, "download p/fine\nskip p/folder/: marks a folder\n");
  EXPECT_EQ(treeOf(local.path() + "/dest"), (std::map<std::string, std::string>{{"fine", "fine"}}));
}

// A byte flipped in the file a stored object lives in.
void flipByte(const std::string& path, std::streamoff at) {
  // Opening for reading and writing together keeps the contents; opening for output alone would
  // empty the file.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file) << path;
  file.seekg(at);
  char byte = 0;
  file.get(byte);
  // Reading moved the position on by one, so it is set back before writing. The XOR turns over one
  // bit, so 'f' (0x66) becomes 'F' (0x46), and a second call at the same place restores the byte.
  file.seekp(at);
  file.put(static_cast<char>(byte ^ 0x20));
}

TEST_F(SyncTest, AFlippedByteIsFound) {
  std::string bytes(300 * 1024, 'a');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  local.write("src/big.bin", bytes);
  age(local.path() + "/src");
  ASSERT_EQ(sync({local.path() + "/src", ":p"}).status, 0);
  const std::string dest = local.path() + "/dest";
  ASSERT_EQ(sync({":p", dest}).status, 0);

  // On the service's side: the download's check refuses the bytes, for sync and get alike.
  std::vector<std::string> stored;
  for (const auto& entry : fs::directory_iterator(sandbox.dataDir() + "/sandbox/objects")) stored.push_back(entry.path());
  // Exactly one stored file is expected, so the one damaged next is certain to belong to big.bin.
  ASSERT_EQ(stored.size(), 1u);
  flipByte(stored.front(), 1000);
  const std::string hash = objects()["p/big.bin"].hash;
  // With the local copy gone, the sync has to download the object and so meets the damaged bytes.
  fs::remove(dest + "/big.bin");
  RunResult down = sync({":p", dest});
  EXPECT_EQ(down.status, 1);
  EXPECT_THAT(down.err, HasSubstr("bucketdesk-cli: sync p/big.bin: The bytes received for \"p/big.bin\" are not what "
                                  "the service holds: service " + hash + ", received "));
  EXPECT_THAT(down.err, HasSubstr("; nothing was saved\n"));
  RunResult get = run({"get", "p/big.bin", "-o", dest + "/"});
  EXPECT_EQ(get.status, 1);
  EXPECT_THAT(get.err, HasSubstr("are not what the service holds: service " + hash));
  // A leftover partial file would show up in the tree, so an empty map proves that both failed
  // downloads cleaned up after themselves.
  EXPECT_EQ(treeOf(dest), (std::map<std::string, std::string>{})) << "no file, no .part";
  flipByte(stored.front(), 1000);  // the object is whole again

  // On this side, the same size and a time that makes the object the newer side going
  // up and the older one going down: only --checksum looks.
  ASSERT_EQ(sync({":p", dest}).status, 0);
  // The source file is made 100 seconds older than the object and the downloaded one 100 seconds
  // newer, so in either direction the sending side is not the newer one.
  for (const auto& [side, shift] : {std::pair{local.path() + "/src/big.bin", -100}, std::pair{dest + "/big.bin", 100}}) {
    SCOPED_TRACE(side);
    flipByte(side, 5);
    // The time is set after the flip, because writing the byte would otherwise leave the file with
    // the present time.
    setModified(side, objects()["p/big.bin"].putTime + shift);
  }
  EXPECT_THAT(sync({local.path() + "/src", ":p", "-v"}).out, HasSubstr("skip p/big.bin: same size, not newer"));
  EXPECT_THAT(sync({":p", dest, "-v"}).out, HasSubstr("skip p/big.bin: same size, not newer"));
  // Down has to come before up. Both files carry the same flipped byte, so after an upload the
  // bucket would match the damaged file in dest and there would be nothing to download.
  RunResult downChecked = sync({":p", dest, "--checksum", "-v"});
  EXPECT_EQ(downChecked.out, "download p/big.bin\n");
  EXPECT_EQ(fileContents(dest + "/big.bin"), bytes);
  RunResult upChecked = sync({local.path() + "/src", ":p", "--checksum", "-v"});
  EXPECT_EQ(upChecked.out, "upload p/big.bin\n");
  EXPECT_EQ(upChecked.status, 0) << upChecked.err;
}

// The transfers of a sync run --jobs at once, each on a client of its own: the proxy in
// front of the upload host (or the download URL) sees one connection per job, held for
// the whole run, and every file arrives whole.
TEST_F(SyncTest, TransfersRunJobsAtOnce) {
  struct Case {
    const char* name;
    bool up;
    const char* jobs;
    int connections;
  };
  const Case cases[] = {
      {"up, one at a time", true, "1", 1},
      {"up, three at once", true, "3", 3},
      {"down, three at once", false, "3", 3},
  };
  std::map<std::string, std::string> files;
  // Each file has its own length and letter, for example 20003 times 'd' for f3, so files that
  // were swapped or cut short would show in the comparison.
  for (int i = 0; i < 9; ++i) files["f" + std::to_string(i)] = std::string(20000 + i, static_cast<char>('a' + i));
  for (const auto& [path, bytes] : files) local.write("src/" + path, bytes);
  // Fills "down/" directly, without the proxy, as the source for the download case.
  ASSERT_EQ(sync({local.path() + "/src", ":down/"}).status, 0);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkFaults slow;
    slow.delay = std::chrono::milliseconds(20);  // the transfers overlap
    FaultyProxy proxy(sandbox.address(), slow);
    // The prefixes come out as "up1/", "up3/" and "down3/". Each case starts with an empty target,
    // so all nine files have to be transferred.
    const std::string prefix = std::string(c.up ? "up" : "down") + c.jobs + "/";
    const std::string dest = local.path() + "/" + prefix;
    // Just the upload host or the download URL leads through the proxy. The listing goes straight
    // to the sandbox, so its connection is not counted among the jobs.
    const std::vector<std::string> environment = sandboxEnvironment(
        sandbox, {c.up ? "BUCKETDESK_UPLOAD_HOST=" + proxy.address()
                       : "BUCKETDESK_DOWNLOAD_URL=http://" + proxy.address() + "/download/demo"});
    RunResult run = runCli({"sync", c.up ? local.path() + "/src" : ":down/", c.up ? ":" + prefix : dest, "--jobs", c.jobs},
                           environment);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, c.up ? "sync: 9 uploaded, 0 unchanged, 0 deleted, 0 failed\n"
                            : "sync: 9 downloaded, 0 unchanged, 0 deleted, 0 failed\n");
    // Nine files over 1 or 3 connections: a new connection for each file would give 9, and jobs
    // that did not overlap could give fewer than 3.
    EXPECT_EQ(proxy.connections(), c.connections);
    if (c.up) {
      std::map<std::string, std::int64_t> sizes;
      // Earlier cases left their objects in the same bucket, so only keys under this case's prefix
      // are taken. The listing gives fsize as text, hence the conversion.
      for (const auto& [key, row] : objects())
        if (key.starts_with(prefix)) sizes[key.substr(prefix.size())] = std::stoll(row.fsize);
      std::map<std::string, std::int64_t> expected;
      for (const auto& [path, bytes] : files) expected[path] = static_cast<std::int64_t>(bytes.size());
      EXPECT_EQ(sizes, expected);
    } else {
      EXPECT_EQ(treeOf(dest), files);
    }
  }
}

// On a terminal the run's transfers have one progress line, ended once before the
// summary; a dry run transfers nothing and has none.
TEST_F(SyncTest, OnATerminalOneProgressLineEndsBeforeTheSummary) {
  for (const char* name : {"a", "b", "c"}) local.write(std::string("src/") + name, std::string(100000, *name));
  RunResult dry = runCliOnTerminal({"sync", local.path() + "/src", ":p/", "--dry-run"}, sandboxEnvironment(sandbox));
  EXPECT_EQ(dry.status, 0) << dry.out;
  // The terminal turns each "\n" into "\r\n", and the summary, which otherwise goes to standard
  // error, arrives in the same output as the lines.
  EXPECT_EQ(dry.out, "upload p/a\r\nupload p/b\r\nupload p/c\r\nsync (dry run): 3 to upload, 0 unchanged, 0 to delete, "
                     "0 failed\r\n");

  RunResult run = runCliOnTerminal({"sync", local.path() + "/src", ":p/"}, sandboxEnvironment(sandbox));
  EXPECT_EQ(run.status, 0) << run.out;
  // Three files of 100000 bytes make 300000, and 300000 / 1024 is 292.97, shown as 293.0 KiB. The
  // anchor demands that this first state of the progress line opens the output.
  EXPECT_TRUE(std::regex_search(run.out, std::regex("^\r0 of 3 files, 0 B of 293\\.0 KiB, 0%"))) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\r3 of 3 files, 293\\.0 KiB of 293\\.0 KiB, 100%[^\r\n]*\r\n"
                                                    "sync: 3 uploaded, 0 unchanged, 0 deleted, 0 failed\r\n$")))
      << run.out;
  // Redrawing uses "\r" alone, so two newlines remain: the one that ends the progress line and the
  // one after the summary.
  EXPECT_EQ(countOf(run.out, "\n"), 2u) << run.out;
}

// A listing out of key order would make a name look missing: the sync stops before it deletes anything.
TEST(SyncListing, OutOfOrderStopsTheSync) {
  // The page lists "p/c" before "p/a", and its empty marker says that no page follows.
  PagedListingServer service({{200,
                               R"({"marker":"","items":[{"key":"p/c","fsize":1,"putTime":17000000000000000},)"
                               R"({"key":"p/a","fsize":1,"putTime":17000000000000000}]})"}});
  TempDir local;
  // Both files have an object in the listing, so neither may be deleted. Compared in order, "a"
  // would look missing when "p/c" comes first.
  local.write("dest/a", "x");
  local.write("dest/c", "y");
  RunResult run = runCli({"sync", ":p/", local.path() + "/dest", "--delete"},
                         cleanEnvironment({"BUCKETDESK_BUCKET=demo", "BUCKETDESK_ACCESS_KEY=AK", "BUCKETDESK_SECRET_KEY=SK",
                                           "BUCKETDESK_LIST_HOST=" + service.address(),
                                           "BUCKETDESK_DOWNLOAD_URL=http://" + service.address() + "/download/demo"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("bucketdesk-cli: sync failed: The listing is not in key order at \"p/a\"; the sync "
                                 "was stopped and nothing was deleted\n"));
  // Both files keep their own contents, so the stopped sync neither deleted nor replaced anything.
  EXPECT_EQ(treeOf(local.path() + "/dest"), (std::map<std::string, std::string>{{"a", "x"}, {"c", "y"}}));
}

}  // namespace
}  // namespace bucketdesk::testing
