/*
 * Runs the command line tool's upload command as a separate process and checks its exit status,
 * its two output streams and what ends up in the bucket. SandboxProcess plays the service where
 * the stored result matters; RawServer and its scripts stand in where a test must choose the
 * answer or stall the reading. On a terminal the tool's messages and its progress line arrive
 * together in run.out, so progressDraws cuts the single draws out of that text. Where a table of
 * cases shares one sandbox, the rows run in order and a later row may need what an earlier one
 * stored.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "cliRun.h"
#include "listing.h"
#include "testServer.h"

namespace bucketdesk::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

TEST(Upload, SendsTheFileAndPrintsTheAnswer) {
  SandboxProcess sandbox;
  TempDir files;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::string size;
  };
  const Case cases[] = {
      {"file named on the command line", {"upload", files.write("named.txt", "named")}, {}, "5"},
      {"upload_file setting", {"upload"}, {"BUCKETDESK_UPLOAD_FILE=" + files.write("setting.txt", "from setting")},
       "12"},
      {"empty file", {"upload", files.write("empty.txt", "")}, {}, "0"},
      {"name after --", {"upload", "--", files.write("--json", "dashes")}, {}, "6"},
  };
  // Counts the rows run so far. They share one sandbox, so each upload must add exactly one
  // object; a new row needs a file name that no other row uses, or the listing would not grow and
  // the count would be off.
  std::size_t objects = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = runCli(c.args, sandboxEnvironment(sandbox, c.environment));
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, Not(IsEmpty()));
    EXPECT_THAT(run.err, IsEmpty());  // not a terminal: no progress
    Listing listing = parseListing(sandbox.listingAnswer());
    EXPECT_THAT(listing.rows, SizeIs(++objects));
    // The key is not looked at, only the size, so the sizes in the table (5, 12, 0 and 6 bytes)
    // have to differ from each other. A repeated size would let an object from an earlier row
    // satisfy this check.
    EXPECT_THAT(listing.rows, Contains(Field(&ListingRow::fsize, c.size)));
  }
}

// "-" as the FILE reads standard input: one form upload when it fits one block, a block
// upload of what it held when it does not.
TEST(Upload, StandardInputAsTheFile) {
  SandboxProcess sandbox;
  // 4 MiB, or 4194304 bytes. The rows with kBlock and kBlock + 1 bytes sit on the two sides of the
  // point where one form upload becomes a block upload.
  constexpr std::size_t kBlock = 4 << 20;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
    std::optional<std::string> stored;  // the listed size of the key, when stored
  };
  const std::string usage = "bucketdesk-cli: upload - (standard input) takes no other FILE and needs --key NAME\n"
                            "Try 'bucketdesk-cli --help'.\n";
  // The order matters: the first row stores piped/notes.txt with 12 bytes, the refused upload must
  // leave those 12 in place, and the one with --overwrite then brings the size to the 11 bytes of
  // "other bytes".
  const Case cases[] = {
      {"a few bytes", {"upload", "-", "--key", "piped/notes.txt"}, "from a pipe\n", 0, "", "12"},
      {"empty input", {"upload", "-", "--key", "piped/empty"}, "", 0, "", "0"},
      {"exactly one block", {"upload", "-", "--key", "piped/block"}, std::string(kBlock, 'b'), 0, "",
       std::to_string(kBlock)},
      {"one byte more than a block", {"upload", "-", "--key", "piped/over"}, std::string(kBlock + 1, 'o'), 0, "",
       std::to_string(kBlock + 1)},
      {"three blocks", {"upload", "-", "--key", "piped/three"}, patternedBytes(2 * kBlock + 12345, 5), 0, "",
       std::to_string(2 * kBlock + 12345)},
      {"an existing key", {"upload", "-", "--key", "piped/notes.txt"}, "other bytes", 1,
       "bucketdesk-cli: -: piped/notes.txt already exists in the bucket (HTTP/1.1 614 File Exists; use --overwrite to replace it)\n", "12"},
      {"an existing key replaced", {"upload", "-", "--key", "piped/notes.txt", "--overwrite"}, "other bytes", 0, "",
       "11"},
      {"without --key", {"upload", "-"}, "x", 2, usage, std::nullopt},
      {"with another file", {"upload", "-", "a.txt", "--key", "k"}, "x", 2, usage, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // runProgram takes the whole argument vector, so the tool's path has to be put in front of the
    // case's arguments; its third argument is the text fed to standard input.
    std::vector<std::string> argv = {cliBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult run = runProgram(argv, sandboxEnvironment(sandbox), c.input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    // args[3] is the key in each row that succeeds: upload, -, --key, NAME. A successful row with
    // another shape would compare with the wrong word or read past the end.
    if (c.status == 0) EXPECT_THAT(run.out, HasSubstr(c.args[3]));
    else EXPECT_THAT(run.out, IsEmpty());
    std::optional<std::string> listed;
    // The length is tested first because the row without --key has only two arguments. In the row
    // with another file args[3] is "--key", which no object is called, so listed stays empty there
    // as well.
    for (const ListingRow& row : parseListing(sandbox.listingAnswer()).rows)
      if (c.args.size() > 3 && row.key == c.args[3]) listed = row.fsize;
    // An empty optional equals only std::nullopt, so for the two usage errors this also shows that
    // nothing was stored under args[3].
    EXPECT_EQ(listed, c.stored);
  }
}

TEST(Upload, MissingFileFailsBeforeAnyConnection) {
  SandboxProcess sandbox;
  TempDir files;
  const std::string absent = files.path() + "/absent.txt";

  RunResult named = runCli({"upload", absent}, sandboxEnvironment(sandbox));
  EXPECT_EQ(named.status, 1);
  EXPECT_THAT(named.out, IsEmpty());
  EXPECT_EQ(named.err, "bucketdesk-cli: " + absent + ": No such file or directory\n");

  // The default upload_file, a path from another system, is missing here too.
  RunResult fallback = runCli({"upload"}, sandboxEnvironment(sandbox));
  EXPECT_EQ(fallback.status, 1);
  // Without a FILE argument the message opens with "upload failed" and not with the file's name.
  // The path is looked for separately, which leaves the wording between them open.
  EXPECT_THAT(fallback.err, StartsWith("bucketdesk-cli: upload failed: "));
  EXPECT_THAT(fallback.err, HasSubstr(kDefaultUploadFile));

  // Up to here only the two failing runs have used this sandbox, so a POST in its log could only
  // be theirs. The upload that succeeds has to stay below this line.
  EXPECT_THAT(sandbox.log(), Not(HasSubstr("POST")));
  // The log does show an upload that is sent.
  ASSERT_EQ(runCli({"upload", files.write("present.txt", "here")}, sandboxEnvironment(sandbox)).status, 0);
  // The request's log line trails its answer.
  EXPECT_THAT(waitFor([&] { return sandbox.log(); },
                      [](const std::string& log) { return log.find("POST") != std::string::npos; }),
              HasSubstr("POST"));
}

TEST(Upload, WrongSecretFailsWithTheStatusLine) {
  SandboxProcess sandbox;
  TempDir files;
  RunResult run = runCli({"upload", files.write("a.txt", "a")},
                         sandboxEnvironment(sandbox, {"BUCKETDESK_SECRET_KEY=not-the-secret"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, IsEmpty());
  // Only the secret was replaced, so the access key is still one the sandbox knows and the refusal
  // is about the signature. The message names the setting the secret came from and the access key,
  // but never the secret itself.
  EXPECT_EQ(run.err, "bucketdesk-cli: a.txt: HTTP/1.1 401 Unauthorized (the upload token's signature does not match; "
                     "signed with the secret key from BUCKETDESK_SECRET_KEY: check that it belongs to access key " +
                         sandbox.settings().accessKey + ")\n");
}

TEST(Upload, FailureMessageAddsTheServicesReason) {
  struct Case {
    const char* name;
    const char* answer;  // the status and reason, then the body
    const char* body;
    const char* reason;  // what the tool adds to the status line
  };
  // The hint about the secret key belongs to the 401 row alone; the 403 row adds just the
  // service's reason. In that row the JSON escapes decode to the bytes 0x0A and 0x1B, which must
  // be printed as \x0A and \x1B, since raw they would break the line or change the terminal's
  // colour. An empty reason means that the message stops after the status line.
  const Case cases[] = {
      {"JSON with an error text", "401 Unauthorized", R"({"error":"the Authorization header names an unknown access key"})",
       " (the Authorization header names an unknown access key; signed with the secret key from "
       "BUCKETDESK_SECRET_KEY: check that it belongs to access key ak)"},
      {"a reason's control characters are shown", "403 Forbidden", R"({"error":"no\n\u001b[31mentry"})",
       " (no\\x0A\\x1B[31mentry)"},
      {"JSON without an error text", "400 Bad Request", R"({"message":"no"})", ""},
      {"not JSON", "503 Service Unavailable", "<html>come back later</html>", ""},
      {"no body", "500 Internal Server Error", "", ""},
  };
  // It starts as null and the reply function dereferences it, so it must be set before a run of
  // the tool can connect. The server is declared after it and after the cases, and is therefore
  // destroyed first, while what its thread reads still exists.
  std::atomic<const Case*> current{nullptr};  // read on the server's thread
  RawServer raw(replyFrom([&] {
    return RawServer::answer(current.load()->answer, current.load()->body, "Content-Type: application/json\r\n");
  }));
  TempDir files;
  const std::string file = files.write("a.txt", "a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    const std::vector<std::string> environment =
        cleanEnvironment({"BUCKETDESK_CONFIG=" + files.write("empty.ini", ""), "BUCKETDESK_BUCKET=demo",
                          "BUCKETDESK_ACCESS_KEY=ak", "BUCKETDESK_SECRET_KEY=sk", "BUCKETDESK_UPLOAD_FILE=" + file,
                          "BUCKETDESK_UPLOAD_HOST=" + raw.address(),
                          // Tried once: the line is the last try's (5xx answers are retried).
                          "BUCKETDESK_RETRIES=1"});
    const std::string statusLine = std::string("HTTP/1.1 ") + c.answer;
    // The upload_file setting, and a file named on the command line.
    RunResult setting = runCli({"upload"}, environment);
    EXPECT_EQ(setting.status, 1);
    EXPECT_THAT(setting.out, IsEmpty());
    // Both ways of naming the file must give the same status line and reason. Only the lead
    // differs: "upload failed: " for the setting, the file's name for an argument.
    EXPECT_EQ(setting.err, "bucketdesk-cli: upload failed: " + statusLine + c.reason + "\n");
    RunResult named = runCli({"upload", file}, environment);
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.err, "bucketdesk-cli: a.txt: " + statusLine + c.reason + "\n");
  }
}

// Every draw of a progress line starts with "\rupload".
std::vector<std::string> progressDraws(const std::string& screen) {
  std::vector<std::string> draws;
  const std::string mark = "\rupload";
  // The search goes on one character after the last hit, so a draw that follows directly on
  // another is still found. A run of several files draws a line without the word upload, for which
  // the result is empty.
  for (auto at = screen.find(mark); at != std::string::npos; at = screen.find(mark, at + 1)) {
    // A draw ends at the next carriage return or newline, which may be the start of the following
    // draw. With "\rupload: 1\rupload: 2\r\n", at is 0 and end is 10, so the 9 characters "upload:
    // 1" are taken; the next hit is at 10. With no end in sight the rest of the screen is the
    // draw.
    auto end = screen.find_first_of("\r\n", at + 1);
    draws.push_back(screen.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
  }
  return draws;
}

TEST(Upload, ShowsThrottledProgressOnATerminal) {
  SandboxProcess sandbox;
  TempDir files;
  const std::string path = files.write("big.bin", std::string(8 << 20, 'b'));

  auto started = std::chrono::steady_clock::now();
  RunResult run = runCliOnTerminal({"upload", path}, sandboxEnvironment(sandbox));
  // The time covers the whole process, start and exit included, which can only raise the number of
  // draws allowed. A run of 0.35 s, for example, may draw 2 + 3 = 5 times.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  std::vector<std::string> draws = progressDraws(run.out);
  ASSERT_THAT(draws, Not(IsEmpty())) << run.out;
  // 257 blocks of 32 KiB move; at most ten redraws a second, plus the first and the last.
  EXPECT_LE(draws.size(), 2 + static_cast<std::size_t>(seconds * 10)) << seconds << " s";
  // The last draw must show the full count. The spaces allowed at the end are padding, and the
  // rate is left open because it changes from run to run.
  EXPECT_TRUE(std::regex_match(draws.back(), std::regex(R"(upload big\.bin: 8\.0 MiB of 8\.0 MiB, 100%, [0-9.]+ (B|KiB|MiB|GiB)/s *)")))
      << draws.back();
  // The line is ended before the answer.
  auto last = run.out.rfind("\rupload");
  // The terminal turns the tool's newline into "\r\n", so this finds the real end of the line and
  // not the carriage return that opens a redraw.
  auto lineEnd = run.out.find("\r\n", last + 1);
  ASSERT_NE(lineEnd, std::string::npos);
  EXPECT_THAT(run.out.substr(lineEnd + 2), Not(IsEmpty()));
}

// The line counts the file's bytes, not the form's around them.
TEST(Upload, TheLineCountsTheFilesBytes) {
  SandboxProcess sandbox;
  TempDir files;
  const std::string path = files.write("small.txt", "twelve bytes");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    const char* first;
    const char* last;
  } cases[] = {
      {"the upload file", {"upload"}, {"BUCKETDESK_UPLOAD_FILE=" + path}, "upload: 0 B of 12 B, 0%",
       "upload: 12 B of 12 B, 100%"},
      {"a named upload", {"upload", path, "--overwrite"}, {}, "upload small.txt: 0 B of 12 B, 0%",
       "upload small.txt: 12 B of 12 B, 100%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = runCliOnTerminal(c.args, sandboxEnvironment(sandbox, c.environment));
    ASSERT_EQ(run.status, 0) << run.out;
    std::vector<std::string> draws = progressDraws(run.out);
    ASSERT_THAT(draws, Not(IsEmpty())) << run.out;
    // Prefixes are enough, since a rate may follow the percentage. The first draw has to come
    // before any byte is counted, and the total has to be the 12 bytes of the file; the form
    // around them would make it larger.
    EXPECT_THAT(draws.front(), StartsWith(c.first));
    EXPECT_THAT(draws.back(), StartsWith(c.last));
  }
}

TEST(Upload, FailureMessageStartsItsOwnLineOnATerminal) {
  SandboxProcess sandbox;
  TempDir files;
  RunResult run = runCliOnTerminal({"upload", files.write("a.bin", std::string(100000, 'a'))},
                                   sandboxEnvironment(sandbox, {"BUCKETDESK_SECRET_KEY=not-the-secret"}));
  EXPECT_EQ(run.status, 1);
  // At least one draw is needed for the next check to mean anything: the "\r\n" in front of the
  // message is what ends the progress line.
  EXPECT_THAT(progressDraws(run.out), Not(IsEmpty())) << run.out;
  EXPECT_THAT(run.out, HasSubstr("\r\nbucketdesk-cli: a.bin: HTTP/1.1 401 Unauthorized (the upload token's signature does "
                                 "not match; signed with the secret key from BUCKETDESK_SECRET_KEY: check that it "
                                 "belongs to access key " + sandbox.settings().accessKey + ")\r\n"));
}


// key -> size in the sandbox's bucket.
std::map<std::string, std::string> bucketOf(const SandboxProcess& sandbox) {
  std::map<std::string, std::string> rows;
  for (const ListingRow& row : parseListing(sandbox.listingAnswer()).rows) rows[row.key] = row.fsize;
  return rows;
}

// The "name" of each answer line.
std::vector<std::string> answeredNames(const std::string& out) {
  std::vector<std::string> names;
  // parse throws on a line that is not JSON and at throws when there is no "name", so any stray
  // text on standard output fails the test that calls this.
  for (const std::string& line : lines(out)) names.push_back(nlohmann::json::parse(line).at("name").get<std::string>());
  return names;
}

TEST(NamedUpload, FilesAndFoldersUnderTheirNames) {
  SandboxProcess sandbox;
  TempDir files;
  // A file given by itself is stored under its last path component, so "loose/" is dropped. Files
  // found in a folder keep the folder's own name and the path below it, as in photos/2024/x.jpg.
  // The spaces, the non-ASCII letters and the quotes must survive both the request and the JSON
  // answer.
  const std::string single = files.write("loose/my report 报告 2026.txt", "report");
  files.write("photos/2024/x.jpg", "jpeg!");
  files.write("photos/say \"hi\".txt", "hi");
  // One at a time: the answers come in the order of the files.
  RunResult run = runCli({"upload", single, files.path() + "/photos", "--jobs", "1"}, sandboxEnvironment(sandbox));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(answeredNames(run.out), ElementsAre("my report 报告 2026.txt", "photos/2024/x.jpg", "photos/say \"hi\".txt"));
  EXPECT_EQ(run.err, "uploaded 3 of 3 files\n");
  EXPECT_EQ(bucketOf(sandbox), (std::map<std::string, std::string>{
                                   {"my report 报告 2026.txt", "6"}, {"photos/2024/x.jpg", "5"}, {"photos/say \"hi\".txt", "2"}}));

  // One file: its answer and no count.
  RunResult one = runCli({"upload", files.write("one.txt", "1")}, sandboxEnvironment(sandbox));
  EXPECT_EQ(one.status, 0);
  EXPECT_THAT(answeredNames(one.out), ElementsAre("one.txt"));
  EXPECT_THAT(one.err, IsEmpty());
}

TEST(NamedUpload, ExistingKeysKeyOptionAndOverwrite) {
  SandboxProcess sandbox;
  TempDir files;
  const auto env = sandboxEnvironment(sandbox);
  ASSERT_EQ(runCli({"upload", files.write("a/doc.txt", "old")}, env).status, 0);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> answered;
    std::string err;
    std::string docSize;
  };
  // This file, the one below and the one uploaded first are all called doc.txt in different
  // folders, so they compete for one key. The contents "old" and "newer" have 3 and 5 bytes, which
  // lets the listed size tell which of them is stored.
  const std::string newer = files.write("b/doc.txt", "newer");
  const std::string same = files.write("c/doc.txt", "old");
  // Each row starts from the bucket the row before left. doc.txt stays at 3 bytes through the
  // refusal and the upload of equal content, and --overwrite makes it 5. That is why uploading
  // "old" with --key doc.txt is refused later, although the same bytes were accepted in the second
  // row: the key holds "newer" by then. The last row brings it back to 3.
  const Case cases[] = {
      {"insert only refuses and goes on", {"upload", newer, files.write("b/next.txt", "next")}, 1, {"next.txt"},
       "bucketdesk-cli: doc.txt: already exists in the bucket (HTTP/1.1 614 File Exists; use --overwrite to replace it)\n"
       "uploaded 1 of 2 files\n",
       "3"},
      {"same content counts as uploaded", {"upload", same}, 0, {"doc.txt"}, "", "3"},
      {"--overwrite replaces", {"upload", "--overwrite", newer}, 0, {"doc.txt"}, "", "5"},
      {"--key names the file", {"upload", same, "--key", "docs/renamed 名前.txt"}, 0, {"docs/renamed 名前.txt"}, "", "5"},
      {"--key with an existing key", {"upload", same, "--key", "doc.txt"}, 1, {},
       "bucketdesk-cli: doc.txt: already exists in the bucket (HTTP/1.1 614 File Exists; use --overwrite to replace it)\n", "5"},
      {"--key with --overwrite", {"upload", "--overwrite", "--key=doc.txt", same}, 0, {"doc.txt"}, "", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = runCli(c.args, env);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(answeredNames(run.out), c.answered);
    EXPECT_EQ(run.err, c.err);
    // Checked for refused rows too, where the size must not have changed. If doc.txt were gone,
    // the lookup would give an empty string, which matches no expected size.
    EXPECT_EQ(bucketOf(sandbox)["doc.txt"], c.docSize);
  }
}

TEST(NamedUpload, FailuresEachGetALineAndTheRestGoOn) {
  SandboxProcess sandbox;
  TempDir files;
  const std::string absent = files.path() + "/absent.txt";
  files.write("tree/good.txt", "good");
  // A link that points to itself can't be resolved at all, whereas the next one resolves to the
  // folder that contains it, so following it would walk the same tree without end. The two must
  // fail with different messages.
  std::filesystem::create_symlink(files.path() + "/tree/loop", files.path() + "/tree/loop");
  std::filesystem::create_symlink(files.path() + "/tree", files.path() + "/tree/self");
  // One at a time: the lines come in the order of the files.
  RunResult run = runCli({"upload", absent, files.path() + "/tree", files.write("last.txt", "last"), "--jobs", "1"},
                         sandboxEnvironment(sandbox));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(answeredNames(run.out), ElementsAre("tree/good.txt", "last.txt"));
  // The total counts what could not be sent as well: absent.txt, good.txt, loop, self and last.txt
  // make 5, of which 2 arrive.
  EXPECT_EQ(run.err, "bucketdesk-cli: " + absent + ": No such file or directory\n"
                     "bucketdesk-cli: tree/loop: Cannot follow the link: Too many levels of symbolic links\n"
                     "bucketdesk-cli: tree/self: it is a link to a folder, which is not followed\n"
                     "uploaded 2 of 5 files\n");

  // A failed request for one file does not stop the next.
  RunResult refused = runCli({"upload", files.write("x.txt", "x"), files.write("y.txt", "y"), "--jobs", "1"},
                             sandboxEnvironment(sandbox, {"BUCKETDESK_SECRET_KEY=not-the-secret"}));
  EXPECT_EQ(refused.status, 1);
  const std::string refusal = "HTTP/1.1 401 Unauthorized (the upload token's signature does not match; signed with "
                              "the secret key from BUCKETDESK_SECRET_KEY: check that it belongs to access key " +
                              sandbox.settings().accessKey + ")\n";
  EXPECT_EQ(refused.err, "bucketdesk-cli: x.txt: " + refusal + "bucketdesk-cli: y.txt: " + refusal + "uploaded 0 of 2 files\n");

  RunResult folderKey = runCli({"upload", files.path() + "/tree", "--key", "k"}, sandboxEnvironment(sandbox));
  // Status 2 marks a usage error, as opposed to the 1 of a failed transfer.
  EXPECT_EQ(folderKey.status, 2);
  EXPECT_THAT(folderKey.err, StartsWith("bucketdesk-cli: option --key takes one file only, and "));
}

// A run of several files has one progress line on a terminal, counting files and bytes
// of the whole run; each file's answer wipes it and it is drawn again after, and it ends
// once every file has, before the summary.
TEST(NamedUpload, ARunHasOneProgressLineOnATerminal) {
  SandboxProcess sandbox;
  TempDir files;
  RunResult run = runCliOnTerminal({"upload", files.write("a.bin", std::string(200000, 'a')),
                                    files.write("b.bin", std::string(300000, 'b')), "--jobs", "2"},
                                   sandboxEnvironment(sandbox));
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 2000);
  EXPECT_THAT(run.out, Not(HasSubstr("\rupload"))) << run.out.substr(0, 2000);
  // 200000 + 300000 bytes are 500000, and 500000 / 1024 is 488.28, shown as 488.3 KiB.
  const std::string first = "\r0 of 2 files, 0 B of 488.3 KiB, 0%";
  const std::string last = "\r2 of 2 files, 488.3 KiB of 488.3 KiB, 100%";
  EXPECT_THAT(run.out, StartsWith(first)) << run.out.substr(0, 2000);
  const auto ended = run.out.find(last);
  ASSERT_NE(ended, std::string::npos) << run.out.substr(0, 2000);
  // The first file's answer on a line of its own, then the last count, the last answer
  // and the summary.
  const std::string before = run.out.substr(0, ended);
  const std::string after = run.out.substr(ended);
  // "\r *\r" is the wipe: back to the start of the line, blanks over it, and back again, so that
  // the answer begins in the first column. With two jobs either file may finish first, hence
  // (a|b).
  EXPECT_TRUE(std::regex_search(before, std::regex("\r *\r\\{\"name\": \"(a|b)\\.bin\"[^\r\n]*\\}\r\n")))
      << before;
  // regex_match must cover the text up to its end, so another draw after the full count, or
  // anything after the summary, would fail here.
  EXPECT_TRUE(std::regex_match(after, std::regex("\r2 of 2 files, 488\\.3 KiB of 488\\.3 KiB, 100%[^\r\n]*\r\n"
                                                 "\\{\"name\": \"(a|b)\\.bin\"[^\r\n]*\\}\r\nuploaded 2 of 2 files\r\n")))
      << after;
}

struct SignalCase {
  const char* name;
  int signal;
  bool terminal;
  int status;
  bool batch;  // a second file follows, which is never sent
};

// SIGINT and SIGTERM in the middle of the body: the progress line ends, the tool says
// so and exits with 128 + the signal, and the server sees the connection cut and no other.
TEST(Upload, SignalStopsTheUploadCleanly) {
  // The statuses follow from SIGINT being 2 and SIGTERM 15: 128 + 2 = 130 and 128 + 15 = 143.
  const SignalCase cases[] = {
      {"SIGINT", SIGINT, false, 130, false},
      {"SIGTERM", SIGTERM, false, 143, false},
      {"SIGINT on a terminal", SIGINT, true, 130, false},
      {"SIGTERM in a batch", SIGTERM, false, 143, true},
  };
  TempDir files;
  // One block, so that the named upload of the batch is one form as well.
  const std::string path = files.write("big.bin", std::string(4 << 20, 'i'));
  const std::string next = files.write("next.bin", "next");
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new reader, because its flags record one connection only. It is declared
    // before the server, which runs its script, and so outlives it.
    PausingReader reader;
    RawServer server(reader.script(), 64 * 1024);
    const std::vector<std::string> environment =
        cleanEnvironment({"BUCKETDESK_CONFIG=" + files.write("empty.ini", ""), "BUCKETDESK_BUCKET=demo",
                          "BUCKETDESK_ACCESS_KEY=ak", "BUCKETDESK_SECRET_KEY=sk",
                          "BUCKETDESK_UPLOAD_HOST=" + server.address()});
    std::thread signaller;
    pid_t target = -1;
    std::size_t serverReadAtSignal = 0;
    auto started = [&](pid_t pid) {
      // The signal is sent from a thread of its own, as this callback has to return for the run to
      // go on. pid is captured by value because the parameter is gone by then; the other variables
      // live until the join below.
      signaller = std::thread([&, pid] {
        // The wait is bounded, so a transfer that never reaches the pause can't hold this thread
        // for ever; the assertion on reader.paused reports it after the join.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !reader.paused && std::chrono::steady_clock::now() < until;)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // On a terminal the pid handed over is not the tool's own, so the child that runs the tool
        // is looked up. The signal has to reach the tool itself.
        target = c.terminal ? childRunning(pid, cliBinary()) : pid;
        // Time for the paused transfer to fill every buffer and draw its line.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        serverReadAtSignal = server.receivedSize();
        // The check on target matters: kill with -1 would signal every process this user may
        // signal, and with 0 the test's own process group.
        if (reader.paused && target > 0) ::kill(target, c.signal);
      });
    };
    std::vector<std::string> args = {"upload", path};
    // One file at a time, so that the second one waits for the first.
    if (c.batch) args.insert(args.end(), {next, "--jobs", "1"});
    RunResult run = c.terminal ? runCliOnTerminal(args, environment, started) : runCli(args, environment, started);
    // The join comes before the assertions for two reasons. It makes the thread's writes to target
    // and serverReadAtSignal visible here, and an assertion that returned while the thread was
    // still joinable would end the whole test program.
    signaller.join();
    ASSERT_TRUE(reader.paused);
    ASSERT_GT(target, 0);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.terminal) {
      ASSERT_THAT(progressDraws(run.out), Not(IsEmpty())) << run.out;
      auto lineEnd = run.out.find("\r\n", run.out.rfind("\rupload big.bin: "));
      ASSERT_NE(lineEnd, std::string::npos) << run.out;
      // The line did not end before the signal: the body was not all with the server.
      EXPECT_EQ(run.out.substr(lineEnd), "\r\nbucketdesk-cli: interrupted\r\n");
      // Its count stays within 1 MiB of what the server had read.
      std::smatch shown;
      // The draw is kept in a variable because shown holds iterators into the searched string,
      // which must still exist when its groups are read.
      const std::string lastDraw = progressDraws(run.out).back();
      ASSERT_TRUE(std::regex_search(lastDraw, shown, std::regex(R"(upload big\.bin: ([0-9.]+) (B|KiB|MiB) of)"))) << lastDraw;
      const double unit = shown[2] == "B" ? 1 : shown[2] == "KiB" ? 1024 : 1024 * 1024;
      // The count may run ahead of the server by what lies in buffers, but by no more than 1 MiB.
      // A line showing 1.5 MiB stands for 1572864 bytes and passes only if the server had read at
      // least 524288.
      EXPECT_LE(std::stod(shown[1]) * unit, static_cast<double>(serverReadAtSignal) + (1 << 20)) << lastDraw;
    } else {
      EXPECT_THAT(run.out, IsEmpty());
      EXPECT_EQ(run.err, "bucketdesk-cli: interrupted\n");
    }
    // Only after this does the server read on, get to the end of what was sent and notice the cut.
    // That takes a moment, so cutOff is polled for up to five seconds.
    reader.resume = true;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !reader.cutOff && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(reader.cutOff);
    // Leaves time for an unwanted second connection, such as a retry or the batch's next file, to
    // show up before the requests are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_THAT(server.received(), SizeIs(1));
  }
}

// The answer is printed as received and followed by a newline.
TEST(Upload, AnswerEndsWithANewline) {
  // The body has no newline of its own, and its name "a" differs from the uploaded a.txt, so the
  // output can match only if the tool passes the answer on and does not build one itself.
  RawServer server(replyWith(RawServer::answer("200 OK", R"({"name":"a","size":1})")));
  TempDir files;
  RunResult run = runCli({"upload", files.write("a.txt", "a")},
                         cleanEnvironment({"BUCKETDESK_CONFIG=" + files.write("empty.ini", ""),
                                           "BUCKETDESK_BUCKET=demo", "BUCKETDESK_ACCESS_KEY=ak",
                                           "BUCKETDESK_SECRET_KEY=sk", "BUCKETDESK_UPLOAD_HOST=" + server.address()}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"name\":\"a\",\"size\":1}\n");
}

}  // namespace
}  // namespace bucketdesk::testing
