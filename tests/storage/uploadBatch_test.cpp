/*
 * Checks how a list of paths becomes a batch of files with their keys and of problems with their
 * reasons. Each test builds a tree in a temporary folder, collects it and compares the result,
 * mostly as maps so that the order of the walk does not matter; one test checks the order itself.
 * Root can read files of mode 0, so the permission test does its walk in a forked child that has
 * given up root, and reads the problems back through a pipe.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "fileHandle.h"
#include "sandboxProcess.h"
#include "uploadBatch.h"

namespace bucketdesk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

// key -> path of the files, name -> reason of the problems.
std::map<std::string, std::string> filesOf(const UploadBatch& batch) {
  // The map sorts by key; of two files with the same key the later path is kept.
  std::map<std::string, std::string> files;
  for (const UploadItem& item : batch.files) files[item.key] = item.path;
  return files;
}
std::map<std::string, std::string> problemsOf(const UploadBatch& batch) {
  std::map<std::string, std::string> problems;
  for (const UploadProblem& problem : batch.problems) problems[problem.name] = problem.reason;
  return problems;
}

// A Unix socket bound at path, open while the handle lives.
FileHandle bindSocket(const std::string& path) {
  // bind() alone creates the socket's entry in the folder, so there is no need for listen().
  FileHandle socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and the last byte is never written, so the path stays null-terminated.
  // A path longer than sun_path would be cut, so the temporary folder's path has to be short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  return socket;
}

TEST(UploadBatch, FilesAreNamedByTheirLastComponentAndFolderFilesByTheirPath) {
  TempDir dir;
  const std::string single = dir.write("loose/报告 2026.txt", "12345");
  dir.write("photos/2024/x.jpg", "jpeg");
  dir.write("photos/2024/deeper/y.jpg", "y");
  dir.write("photos/a b.txt", "ab");
  dir.write("photos/.hidden", "h");
  // An empty folder adds neither a file nor a problem.
  std::filesystem::create_directory(dir.path() + "/photos/empty");

  // The slash after photos must not change the keys, which still begin with the folder's name.
  UploadBatch batch = collectUploads({single, dir.path() + "/photos/"});
  EXPECT_THAT(problemsOf(batch), IsEmpty());
  // Kept as a list because the order is checked as well. Names compare by their bytes: the dot of
  // .hidden comes before the 2 of 2024, and that before the a of "a b.txt".
  std::vector<std::string> keys;
  for (const UploadItem& item : batch.files) keys.push_back(item.key);
  // Each folder in name order, its subfolders where their names sort.
  EXPECT_THAT(keys, ElementsAre("报告 2026.txt", "photos/.hidden", "photos/2024/deeper/y.jpg", "photos/2024/x.jpg",
                                "photos/a b.txt"));
  EXPECT_EQ(batch.files[0].path, single);
  EXPECT_EQ(batch.files[3].path, dir.path() + "/photos/2024/x.jpg");
  // The sizes in the order written above, 13 bytes in all.
  EXPECT_EQ(batch.totalBytes(), 5 + 4 + 1 + 2 + 1);
  EXPECT_EQ(batch.count(), 5u);
}

TEST(UploadBatch, ThingsThatAreNotReadableFilesAreProblemsNotFailures) {
  TempDir dir;
  const std::string top = dir.path() + "/top";
  dir.write("top/real.txt", "real");
  dir.write("outside/target.txt", "target");
  // A blocking open of a pipe for reading waits for a writer, and there is none here, so a walk
  // that opened it that way would hang.
  ASSERT_EQ(::mkfifo((top + "/pipe").c_str(), 0600), 0);
  FileHandle socket = bindSocket(top + "/socket");
  std::filesystem::create_symlink(top + "/real.txt", top + "/link to file");
  std::filesystem::create_symlink(dir.path() + "/outside/target.txt", top + "/link outside");
  std::filesystem::create_symlink(top + "/missing", top + "/dangling");
  // The two links point at each other, so following either one ends in the system's error for too
  // many links.
  std::filesystem::create_symlink(top + "/loop b", top + "/loop a");
  std::filesystem::create_symlink(top + "/loop a", top + "/loop b");
  std::filesystem::create_symlink(top, top + "/up");  // a loop through a folder link
  std::filesystem::create_symlink("/dev/null", top + "/device");
  std::filesystem::create_directory(top + "/sub");
  // The target is relative to sub, so the link leads back up to top.
  std::filesystem::create_symlink("..", top + "/sub/parent");

  // The last two arguments are problems in themselves. Such a problem is named by the path as
  // given, while one found inside a folder is named by its key.
  UploadBatch batch = collectUploads({top, "/dev/null", dir.path() + "/absent"});
  // A link to a regular file is taken as a file even if its target lies outside the tree, and its
  // path stays that of the link.
  EXPECT_EQ(filesOf(batch), (std::map<std::string, std::string>{
                                {"top/link outside", top + "/link outside"},
                                {"top/link to file", top + "/link to file"},
                                {"top/real.txt", top + "/real.txt"},
                            }));
  // The text after each colon is the system's own message for the error.
  EXPECT_EQ(problemsOf(batch), (std::map<std::string, std::string>{
                                   {"top/dangling", "Cannot follow the link: No such file or directory"},
                                   {"top/device", "it is a link to a character device, not to a regular file"},
                                   {"top/loop a", "Cannot follow the link: Too many levels of symbolic links"},
                                   {"top/loop b", "Cannot follow the link: Too many levels of symbolic links"},
                                   {"top/pipe", "it is a named pipe, not a regular file"},
                                   {"top/socket", "it is a socket, not a regular file"},
                                   {"top/sub/parent", "it is a link to a folder, which is not followed"},
                                   {"top/up", "it is a link to a folder, which is not followed"},
                                   {"/dev/null", "it is a character device, not a regular file"},
                                   {dir.path() + "/absent", "No such file or directory"},
                               }));
  // The count takes in both lists: 3 files and 10 problems.
  EXPECT_EQ(batch.count(), 13u);
}

// A path given twice, or a folder and one inside it, is walked once.
TEST(UploadBatch, AFolderIsWalkedOnce) {
  TempDir dir;
  dir.write("a/b/c.txt", "c");
  std::filesystem::create_symlink(dir.path() + "/a", dir.path() + "/link to a");
  // One folder in three spellings: plain, with a slash at the end, and through a link. The first
  // one gives the key. A link given as an argument is not reported, unlike a link to a folder met
  // during a walk.
  UploadBatch batch = collectUploads({dir.path() + "/a", dir.path() + "/a/", dir.path() + "/link to a"});
  EXPECT_EQ(filesOf(batch), (std::map<std::string, std::string>{{"a/b/c.txt", dir.path() + "/a/b/c.txt"}}));
  EXPECT_THAT(batch.problems, IsEmpty());
}

TEST(UploadBatch, DotNamesTheFolderItResolvesTo) {
  TempDir dir;
  dir.write("here/x.txt", "x");
  // The current folder belongs to the whole process, so it is put back right after the call,
  // before anything is checked.
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path() + "/here");
  UploadBatch batch = collectUploads({"."});
  std::filesystem::current_path(saved);
  // The key gets the folder's real name, but the path stays relative and is good only while the
  // current folder is the same.
  EXPECT_EQ(filesOf(batch), (std::map<std::string, std::string>{{"here/x.txt", "./x.txt"}}));
}

// The problems that collectUploads(paths) finds for a user who is not root: as root,
// in a child that has dropped to "nobody", for whom mode 0 means unreadable.
std::map<std::string, std::string> problemsAsOrdinaryUser(const std::vector<std::string>& paths) {
  // For an ordinary user mode 0 already bars reading, so the walk can run in this process.
  if (::geteuid() != 0) return problemsOf(collectUploads(paths));
  int channel[2];
  // The empty map returned here does not match the problems the test expects, so a failed pipe
  // shows up as a test failure.
  if (::pipe(channel) != 0) return {};
  // Dropping root with setuid() cannot be undone, so it is done in a child and the test process
  // keeps its rights.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // The group goes first, since after setuid() the process may no longer change it. The child
    // leaves through _exit() so that it does not run the parent's exit handlers or flush its
    // copied output buffers. Status 2 means that the drop failed, 3 that the write fell short.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::string text;
    // Each name and reason ends in a null byte. A path cannot contain one, so names with spaces or
    // broken UTF-8 come through whole.
    for (const UploadProblem& problem : collectUploads(paths).problems) text += problem.name + '\0' + problem.reason + '\0';
    ::_exit(::write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(channel[1]);
  // The read ends only when no write end is open, which is why the parent has closed its own copy.
  // Reading comes before waitpid(), because a child blocked on a full pipe would never exit.
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child as nobody failed: " << status;
  std::map<std::string, std::string> problems;
  // Takes a name and a reason per round. With "a", null, "b", null the name is read at 0, the
  // reason at 2, and the loop ends at 4.
  for (std::size_t at = 0; at < text.size();) {
    std::string name = text.substr(at, text.find('\0', at) - at);
    at += name.size() + 1;
    std::string reason = text.substr(at, text.find('\0', at) - at);
    at += reason.size() + 1;
    problems[name] = reason;
  }
  return problems;
}

// Names that cannot be keys, and files and folders the user cannot read.
TEST(UploadBatch, UnusableNamesAndUnreadableFiles) {
  TempDir dir;
  // A file name has at most 255 bytes; a deep path makes the long key.
  const std::string deep = "top/" + std::string(200, 'n') + "/" + std::string(200, 'n') + "/" +
                           std::string(200, 'n') + "/" + std::string(200, 'n');
  // The key has 4 + 4 * 200 + 3 = 807 bytes, while each single component stays within the file
  // system's limit.
  dir.write(deep, "long");
  // In UTF-8 the byte E9 opens a sequence of three bytes, and the dot after it cannot continue
  // one.
  dir.write("top/caf\xE9.txt", "latin-1");
  dir.write("top/readable.txt", "open");
  ::chmod(dir.write("top/locked.txt", "secret").c_str(), 0);
  // This file appears in no result: the closed folder is reported in its place.
  dir.write("top/closed/inside.txt", "hidden");
  ::chmod((dir.path() + "/top/closed").c_str(), 0);
  // Let the ordinary user reach the tree.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  // Opens the folders below top but leaves closed at mode 0, and touches no files, so locked.txt
  // stays unreadable. Skipping denied folders keeps the iterator from throwing at closed when the
  // test does not run as root.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           dir.path() + "/top", std::filesystem::directory_options::skip_permission_denied))
    if (entry.is_directory() && entry.path().filename() != "closed")
      std::filesystem::permissions(entry.path(), std::filesystem::perms::all, std::filesystem::perm_options::add);
  // The iterator does not yield top itself, so it is opened here.
  for (const char* name : {"/top", "/top/readable.txt"})
    std::filesystem::permissions(dir.path() + name, std::filesystem::perms::all, std::filesystem::perm_options::add);

  EXPECT_EQ(problemsAsOrdinaryUser({dir.path() + "/top"}),
            (std::map<std::string, std::string>{
                {deep, "The name is 807 bytes long; the service takes at most 750"},
                {"top/caf\xE9.txt", "The name is not valid UTF-8"},
                {"top/closed", "Cannot read the folder: Permission denied"},
                {"top/locked.txt", "Cannot read the file: Permission denied"},
            }));
}

}  // namespace
}  // namespace bucketdesk
