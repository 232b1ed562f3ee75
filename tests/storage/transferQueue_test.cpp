/*
 * Drives the transfer queue through its file: entries are added, changed and saved by one queue
 * object, then a new object loads the same path, as after a restart. Loading also judges what it
 * finds. Damaged files are set aside under another name, and entries whose local file or folder no
 * longer matches are marked failed with a reason. Other tests cover how bursts of changes share a
 * write, what a killed writer leaves behind, and how a failed write is reported. Nearly all of
 * them work in a fixture's own temporary folder.
 */
#include "transferQueue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "errors.h"
#include "sandboxProcess.h"
#include "waitFor.h"

namespace bucketdesk {
namespace {

using testing::TempDir;

// GoogleTest makes a new fixture for each test, so no test sees the queue file or uploads of
// another. The queue's folder does not exist at first; a test that puts something at the queue's
// path by hand has to save a queue once beforehand.
class TransferQueueTest : public ::testing::Test {
 protected:
  std::string queuePath() const { return home.path() + "/state/bucketdesk/queue"; }

  // An upload entry of the file name in home, with its identity as it is now.
  QueueEntry uploadOf(const std::string& name, const std::string& bytes = "some bytes") {
    QueueEntry entry;
    entry.localPath = home.write(name, bytes);
    entry.key = "folder/" + name;
    entry.bucket = "photos";
    // The file was written just above, so its identity is used without a check. Size and
    // modification time are what loading later compares, so a test that changes the file must do
    // so after this call.
    auto identity = fileIdentity(entry.localPath);
    entry.size = identity->size;
    entry.modifiedNs = identity->modifiedNs;
    return entry;
  }

  // A queue file of text, read by a new queue.
  TransferQueue loaded(const std::string& text) {
    TransferQueue writer(queuePath());
    writer.save();  // makes the folders
    home.write("state/bucketdesk/queue", text);
    // A separate object from the writer, so that what it holds can only have come from the file.
    TransferQueue queue(queuePath());
    queue.load();
    return queue;
  }

  TempDir home;
};

// The three entries differ in direction, state and optional fields, so a field that is dropped or
// swapped on the way through the file shows up. The download's parent folder exists; otherwise
// loading would mark it failed instead of leaving it paused.
TEST_F(TransferQueueTest, EntriesComeBackAsTheyWereKeptInAFileOfTheUsersOwn) {
  TransferQueue queue(queuePath());
  QueueEntry upload = uploadOf("a.txt");
  upload.overwrite = true;
  upload.profile = "work";
  QueueEntry download;
  download.direction = WorkMode::Read;
  download.localPath = home.path() + "/\xff\xfe odd name.bin";  // not UTF-8, as a file system allows
  download.key = "ключ/b.bin";
  download.bucket = "photos";
  download.size = 123;
  download.contentHash = "FhHbOWhHp9_8fM2o2qRyuqnPOdKw";
  download.folder = home.path();
  download.below = "ключ/";
  download.state = QueueState::Paused;
  QueueEntry failed = uploadOf("c.txt");
  failed.state = QueueState::Failed;
  failed.reason = "HTTP/1.1 401 Unauthorized";
  const auto a = queue.add(upload), b = queue.add(download), c = queue.add(failed);
  // Ids are the only handle for finding an entry again after loading, so they have to differ.
  EXPECT_TRUE(a != b && b != c && a != c);
  queue.save();

  struct stat status {};
  ASSERT_EQ(::stat(queuePath().c_str(), &status), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone, and for the folder also the right to enter it.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ::stat((home.path() + "/state/bucketdesk").c_str(), &status);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  TransferQueue again(queuePath());
  again.load();
  EXPECT_EQ(again.problem(), "");
  ASSERT_EQ(again.entries().size(), 3u);
  const QueueEntry& first = *again.find(a);
  EXPECT_EQ(first.localPath, upload.localPath);
  EXPECT_EQ(first.key, upload.key);
  EXPECT_EQ(first.profile, "work");
  EXPECT_EQ(first.bucket, "photos");
  EXPECT_TRUE(first.overwrite);
  EXPECT_EQ(first.size, upload.size);
  EXPECT_EQ(first.modifiedNs, upload.modifiedNs);
  EXPECT_EQ(first.state, QueueState::Queued);
  const QueueEntry& second = *again.find(b);
  EXPECT_EQ(second.direction, WorkMode::Read);
  EXPECT_EQ(second.localPath, download.localPath);
  EXPECT_EQ(second.key, download.key);
  EXPECT_EQ(second.contentHash, download.contentHash);
  EXPECT_EQ(second.folder, home.path());
  EXPECT_EQ(second.below, "ключ/");
  EXPECT_EQ(first.folder, "");
  EXPECT_EQ(second.size, 123);
  EXPECT_EQ(second.state, QueueState::Paused);
  EXPECT_EQ(again.find(c)->reason, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(again.find(c)->state, QueueState::Failed);
  // A new entry takes an id no kept one has.
  EXPECT_GT(again.add(uploadOf("d.txt")), std::max({a, b, c}));
}

TEST_F(TransferQueueTest, DamagedOrOddFilesAreSetAsideAndNeverStopTheStart) {
  // Its local path does not exist, which does not matter for the counts: a vanished upload is kept
  // as a failed entry, not dropped.
  const std::string good = R"({"id": 7, "direction": "upload", "local": "/nowhere/x", "key": "x", "profile": "",
      "bucket": "b", "overwrite": false, "size": 1, "modified_ns": 2, "content_hash": "", "state": "failed",
      "reason": "earlier"})";
  struct Case {
    const char* name;
    // Holds a string with its own length because the binary row starts with a zero byte. Built
    // from a plain literal it would be empty and would pass as the empty file, which counts as no
    // damage.
    std::string text;
    std::size_t entries;
    std::string problem;  // a part of problem(); "" for none
  };
  // Damage is judged at two levels. Text that is not JSON, or has no list of entries, yields
  // nothing; a single bad entry costs only itself. So the row with one good and one odd entry
  // keeps 1, and of two entries with the same id one remains.
  const std::vector<Case> cases = {
      {"empty file", "", 0, ""},
      {"blank lines", "\n\n", 0, ""},
      {"not JSON", "entries: a, b", 0, "is damaged (it is not JSON)"},
      {"cut off", "{\"entries\": [" + good.substr(0, 40), 0, "is damaged (it is not JSON)"},
      {"binary", std::string("\0\x01\x02\xff", 4), 0, "is damaged (it is not JSON)"},
      {"a list", "[" + good + "]", 0, "is damaged (it holds no list of entries)"},
      {"entries not a list", R"({"entries": 5})", 0, "it holds no list of entries"},
      {"one entry not understood", "{\"entries\": [" + good + ", {\"id\": \"eight\"}]}", 1,
       "(1 entry is not understood): it was set aside as " + queuePath() +
           ".damaged, and the 1 transfer read from it was kept."},
      {"the same id twice", "{\"entries\": [" + good + ", " + good + "]}", 1, "1 entry is not understood"},
      {"a relative path", R"({"entries": [{"id": 1, "direction": "upload", "local": "x", "key": "x", "profile": "",
         "bucket": "b", "overwrite": false, "size": 1, "modified_ns": 2, "content_hash": "", "state": "queued",
         "reason": ""}]})",
       0, "1 entry is not understood"},
      {"an unknown state", R"({"entries": [{"id": 1, "direction": "upload", "local": "/x", "key": "x", "profile": "",
         "bucket": "b", "overwrite": false, "size": 1, "modified_ns": 2, "content_hash": "", "state": "flying",
         "reason": ""}]})",
       0, "1 entry is not understood"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ::unlink((queuePath() + ".damaged").c_str());
    // The set-aside file of the row before has just been deleted, so the one compared below comes
    // from this row.
    TransferQueue queue = loaded(row.text);
    EXPECT_EQ(queue.entries().size(), row.entries);
    if (row.problem.empty()) {
      EXPECT_EQ(queue.problem(), "");
      continue;
    }
    EXPECT_NE(queue.problem().find(row.problem), std::string::npos) << queue.problem();
    EXPECT_NE(queue.problem().find("set aside as " + queuePath() + ".damaged"), std::string::npos);
    // The damaged text stays for a look; the queue writes a sound file in its place.
    EXPECT_EQ(testing::fileContents(queuePath() + ".damaged"), row.text);
    // Loading a damaged file leaves a save waiting, although no entry was changed. It is polled
    // because saveIfDue writes only once the save interval allows it.
    ASSERT_TRUE(testing::eventually([&] { return queue.saveIfDue(); }));
    TransferQueue again(queuePath());
    again.load();
    // A second load without a problem shows that the rewritten file is whole and that the same
    // damage is not reported at each start.
    EXPECT_EQ(again.problem(), "");
    EXPECT_EQ(again.entries().size(), row.entries);
  }
}

TEST_F(TransferQueueTest, ALinkOrAFolderInTheQueuesPlaceIsSetAside) {
  TransferQueue writer(queuePath());
  writer.save();
  ::unlink(queuePath().c_str());
  // The target was never created. Code that followed the link would see a missing file, so the
  // message expected below needs a check of the link itself.
  ASSERT_EQ(::symlink((home.path() + "/elsewhere").c_str(), queuePath().c_str()), 0);
  TransferQueue linked(queuePath());
  linked.load();
  EXPECT_NE(linked.problem().find("is damaged (it is a symbolic link)"), std::string::npos) << linked.problem();

  ::unlink((queuePath() + ".damaged").c_str());
  // Succeeds only if the path is free, which shows that the link was moved away and not merely
  // copied. Its set-aside name was cleared just before, so the folder can take that name in turn.
  ASSERT_EQ(::mkdir(queuePath().c_str(), 0700), 0);
  TransferQueue folder(queuePath());
  folder.load();
  EXPECT_NE(folder.problem().find("is damaged (it is not a plain file)"), std::string::npos) << folder.problem();
  EXPECT_TRUE(folder.entries().empty());
}

// Each row queues a file, saves, lets something happen to the file, and loads again. A running
// transfer comes back as queued, since nothing runs after a restart, while a paused one stays
// paused. A changed or vanished file overrides any of these states.
TEST_F(TransferQueueTest, AFileThatChangedOrVanishedSinceItWasQueuedFailsWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(const QueueEntry&)> meanwhile;
    QueueState before;
    QueueState after;
    const char* reason;
  };
  // Starts with a space because the entry's path is put in front of it when the reason is
  // compared.
  const char* kChanged = " changed since it was queued and was not sent; add it again to send it as it is now";
  // The rows cover both halves of a file's identity. "longer bytes" has 12 bytes against the 10
  // queued, so the size differs; the touched file keeps its size and only its time tells.
  // home.write takes a name relative to home, hence the cut after the home path and its slash.
  const std::vector<Case> cases = {
      {"untouched", [](const QueueEntry&) {}, QueueState::Queued, QueueState::Queued, ""},
      {"was running", [](const QueueEntry&) {}, QueueState::Running, QueueState::Queued, ""},
      {"paused", [](const QueueEntry&) {}, QueueState::Paused, QueueState::Paused, ""},
      {"other bytes", [this](const QueueEntry& e) { home.write(e.localPath.substr(home.path().size() + 1), "longer bytes"); },
       QueueState::Queued, QueueState::Failed, kChanged},
      {"same size, touched",
       [](const QueueEntry& e) {
         // The first time is the access time, left as it is; the second is the modification time,
         // set to 1,000,000,000 seconds and 5 nanoseconds.
         struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
         ::utimensat(AT_FDCWD, e.localPath.c_str(), times, 0);
       },
       QueueState::Running, QueueState::Failed, kChanged},
      {"vanished", [](const QueueEntry& e) { ::unlink(e.localPath.c_str()); }, QueueState::Paused, QueueState::Failed,
       " vanished since it was queued and was not sent"},
  };
  TransferQueue queue(queuePath());
  // Runs parallel to cases: ids[i] belongs to row i, in both loops further down.
  std::vector<std::uint64_t> ids;
  for (const auto& row : cases) {
    QueueEntry entry = uploadOf(std::string(row.name) + ".txt", "ten bytes!");
    entry.state = row.before;
    ids.push_back(queue.add(entry));
  }
  QueueEntry download;
  download.direction = WorkMode::Read;
  // The folder "gone" is never made, so this download has no place to be written to when the queue
  // is loaded.
  download.localPath = home.path() + "/gone/b.bin";
  download.key = "b.bin";
  const auto downloadId = queue.add(download);
  queue.save();
  // Comes after the save, so the file still holds the old identities when the uploads change on
  // disk.
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].meanwhile(*queue.find(ids[i]));

  TransferQueue again(queuePath());
  again.load();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const QueueEntry& entry = *again.find(ids[i]);
    EXPECT_EQ(entry.state, cases[i].after);
    // An empty reason in the table means the entry must carry none; otherwise the whole text is
    // compared, path included.
    if (*cases[i].reason) EXPECT_EQ(entry.reason, entry.localPath + cases[i].reason) << entry.reason;
    else EXPECT_EQ(entry.reason, "");
  }
  EXPECT_EQ(again.find(downloadId)->state, QueueState::Failed);
  EXPECT_EQ(again.find(downloadId)->reason, "the folder " + home.path() + "/gone vanished since the download was queued");
}

TEST_F(TransferQueueTest, ABurstOfChangesMakesFewWritesAndTheLastOneIsKept) {
  TransferQueue queue(queuePath());
  std::vector<std::chrono::milliseconds> told;
  // Records each delay the queue reports when it puts a write off, in place of a timer that would
  // call saveIfDue later.
  queue.onSaveWaiting = [&](std::chrono::milliseconds delay) { told.push_back(delay); };
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(queue.add(uploadOf(std::to_string(i) + ".f")));
  for (auto id : ids) queue.setState(id, QueueState::Running);
  // Removes indexes 0, 2, 4 and so on up to 998, leaving the 500 odd ones, from ids[1] to
  // ids[999]. The checks at the end rely on this and on entries keeping their order.
  for (std::size_t i = 0; i < ids.size(); i += 2) queue.remove(ids[i]);
  // 3,000 changes: a write at the first, the rest wait for their interval.
  EXPECT_LT(queue.writes(), 30u);
  ASSERT_FALSE(told.empty());
  EXPECT_LE(told.front(), TransferQueue::kSaveInterval);
  ASSERT_TRUE(testing::eventually([&] { return queue.saveIfDue(); }));
  // Nothing may be left pending after the write, or the last removals would be missing from the
  // file loaded next.
  EXPECT_FALSE(queue.unsaved());

  TransferQueue again(queuePath());
  again.load();
  ASSERT_EQ(again.entries().size(), 500u);
  EXPECT_EQ(again.entries().front().id, ids[1]);
  EXPECT_EQ(again.entries().back().id, ids.back());
}

TEST_F(TransferQueueTest, AKillWhileTheQueueIsWrittenLeavesTheLastWholeOne) {
  // All upload files are made before the fork, so that the child does nothing but write the queue
  // and the kill is likely to land in a write.
  std::vector<QueueEntry> entries;
  for (int i = 0; i < 2000; ++i) entries.push_back(uploadOf(std::to_string(i) + ".k"));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  // The child never leaves this block: its loop has no end, so it cannot run on into the checks
  // below or the rest of the tests.
  if (writer == 0) {
    // Writes the queue over and over, each time one entry longer, until killed.
    TransferQueue queue(queuePath());
    queue.add(entries.front());
    // The first whole file is in place before the byte is sent, so the parent never looks for a
    // queue that was not yet written.
    queue.save();
    (void)!::write(ready[1], "s", 1);
    // Steps through 1 to 1999 and back to 1: 1998 % 1999 + 1 is 1999, and 1999 % 1999 + 1 is 1.
    // Index 0 is not used again. Entries repeat under new ids, so the queue keeps growing for as
    // long as the child lives.
    for (std::size_t i = 1;; i = i % (entries.size() - 1) + 1) {
      queue.add(entries[i]);
      queue.save();
    }
  }
  ::close(ready[1]);
  char saved = 0;
  // Blocks until the child's first save. The parent has closed its own writing end, so if the
  // child dies early the read returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &saved, 1), 1);
  ::close(ready[0]);
  // Some writes later, whichever moment it is.
  const auto before = testing::waitFor([&] { return testing::fileContents(queuePath()).size(); },
                                       [](std::size_t size) { return size > 20000; });
  EXPECT_GT(before, 20000u);
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);

  // The child has been waited for, so no write can still be under way while this queue loads.
  TransferQueue queue(queuePath());
  queue.load();
  // A half-written file would be reported as damaged here. An empty problem means that the kill
  // left a complete earlier or later version in place.
  EXPECT_EQ(queue.problem(), "");
  EXPECT_GE(queue.entries().size(), 2u);
}

TEST_F(TransferQueueTest, AQueueThatCannotBeWrittenSaysWhere) {
  // A file where the queue's folder should be: no one can make the folder, root neither.
  const std::string blocked = home.write("state", "not a folder") + "/bucketdesk/queue";
  TransferQueue queue(blocked);
  try {
    // Called directly, save throws. The FAIL below it is reached only when no exception came, so a
    // silent success cannot pass.
    queue.save();
    FAIL() << "saved under a file";
  } catch (const FileError& failure) {
    EXPECT_EQ(std::string(failure.what()), "Cannot keep the transfer queue in " + blocked + ": Not a directory");
  }
  // A change still goes on, with the failure told.
  queue.add(uploadOf("a.txt"));
  // A change reports the same failure differently: add does not throw, the text is kept in
  // problem(), and the queue stays unsaved, so that the change is not taken for written.
  EXPECT_TRUE(queue.unsaved());
  EXPECT_EQ(queue.problem(), "Cannot keep the transfer queue in " + blocked + ": Not a directory");
}

}  // namespace
}  // namespace bucketdesk
