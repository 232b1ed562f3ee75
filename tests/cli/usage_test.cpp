/*
 * Runs the command line tool, and in one test the sandbox program, and compares exit status,
 * standard output and standard error with fixed expectations. Where a test has a table, each row
 * holds the arguments and the expected result, and a loop runs the rows under a trace that tells
 * which one failed. Runs of the tool start from cleanEnvironment plus what the test adds, and no
 * test here starts a server. The help text is also taken apart into command entries and option
 * names, so a new command or option has to be entered in the lists here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "cliRun.h"
#include "testServer.h"

namespace bucketdesk::testing {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;

// A std::string and not a literal, so that the tables can append it to a literal with +. It closes
// the messages about a wrong command line; messages about settings or connections end without it.
const std::string kTryHelp = "Try 'bucketdesk-cli --help'.\n";

// Runs that end before any request: the command line and the settings decide.
TEST(Usage, ExitStatusAndMessages) {
  // Has to outlive the loop below, because the runs read the settings file in it and the expected
  // messages contain its path.
  TempDir dir;
  const std::string empty = dir.write("empty.ini", "");
  // Points the tool at an empty settings file, so that a row's settings come from its variables
  // alone.
  const std::string noConfig = "BUCKETDESK_CONFIG=" + empty;
  // Complete but for the secret key, so the row using it can check that the message names this
  // setting and leaves BUCKETDESK_BUCKET out.
  const std::vector<std::string> account = {noConfig, "BUCKETDESK_BUCKET=demo", "BUCKETDESK_ACCESS_KEY=ak"};

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    int status;
    // Matchers let a row give either a plain string, which then has to match in full, or a looser
    // condition such as IsEmpty() or AllOf(...).
    Matcher<const std::string&> out;
    Matcher<const std::string&> err;
  };
  // Usage that was asked for goes to standard output with status 0, while a run without arguments
  // puts it on standard error with status 2. Values are tried both as "--max ten" and as
  // "--max=-1", where the minus sign belongs to the value and must not be read as another option.
  // The version rows rely on BUCKETDESK_VERSION being a string literal, since it is joined to its
  // neighbours by the compiler.
  const Case cases[] = {
      {"no arguments", {}, {}, 2, IsEmpty(),
       AllOf(StartsWith("bucketdesk-cli: no command given\n"), HasSubstr("Usage: bucketdesk-cli"))},
      {"unknown command", {"frobnicate"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: unknown command 'frobnicate'\n" + kTryHelp},
      {"unknown option", {"list", "--every"}, {}, 2, IsEmpty(), "bucketdesk-cli: unknown option '--every'\n" + kTryHelp},
      {"extra argument to list", {"list", "more"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: unexpected argument 'more'\n" + kTryHelp},
      {"--key with two files", {"upload", "a.txt", "b.txt", "--key", "k"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --key takes one file only\n" + kTryHelp},
      {"--key without a file", {"upload", "--key=k"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --key takes one file only\n" + kTryHelp},
      {"--key without a name", {"upload", "a.txt", "--key"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --key needs a name\n" + kTryHelp},
      {"--key with list", {"list", "--key", "k"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --key applies to upload only\n" + kTryHelp},
      {"--overwrite without a file", {"upload", "--overwrite"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --overwrite needs a FILE (the upload_file setting is always named by its content)\n" +
           kTryHelp},
      {"--json with upload", {"upload", "--json"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --json applies to list and ls only\n" + kTryHelp},
      {"--max with upload", {"upload", "--max", "3"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --max applies to list and ls only\n" + kTryHelp},
      {"--prefix with upload", {"upload", "--prefix=a"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --prefix applies to list and delete only\n" + kTryHelp},
      {"--max without a number", {"list", "--max"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --max needs a number of objects\n" + kTryHelp},
      {"--max not a number", {"list", "--max", "ten"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --max needs a whole number of objects, not 'ten'\n" + kTryHelp},
      {"--max negative", {"list", "--max=-1"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --max needs a whole number of objects, not '-1'\n" + kTryHelp},
      {"--prefix without a value", {"list", "--prefix"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --prefix needs a key prefix\n" + kTryHelp},
      {"--config without a file", {"list", "--config"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --config needs a file\n" + kTryHelp},
      {"sync without DEST", {"sync", "dir"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: sync needs a SOURCE and a DEST\n" + kTryHelp},
      {"sync between two folders", {"sync", "a", "b"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: sync needs one local folder and one bucket prefix written :PREFIX\n" + kTryHelp},
      {"sync between two prefixes", {"sync", ":a", ":b"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: sync needs one local folder and one bucket prefix written :PREFIX\n" + kTryHelp},
      {"sync with a third operand", {"sync", "a", ":b", "c"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: unexpected argument 'c'\n" + kTryHelp},
      {"--delete with upload", {"upload", "a.txt", "--delete"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --delete applies to sync only\n" + kTryHelp},
      {"--max-delete not a number", {"sync", "a", ":", "--max-delete", "all"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --max-delete needs a whole number of objects, not 'all'\n" + kTryHelp},
      {"--help", {"--help"}, {}, 0,
       AllOf(StartsWith("Usage: bucketdesk-cli"), HasSubstr("\n  list    "), HasSubstr("\n  url     "),
             HasSubstr("--config FILE"), HasSubstr("--retries N"), Not(HasSubstr("--overwrite"))),
       IsEmpty()},
      {"--help after a command", {"list", "--help"}, {}, 0,
       AllOf(StartsWith("Usage: bucketdesk-cli [GLOBAL OPTIONS] list [--prefix P] [--delimiter D] [--max N] [--json]\n"),
             Not(HasSubstr("--overwrite"))),
       IsEmpty()},
      {"unknown command's help", {"lsit", "--help"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: unknown command 'lsit'; did you mean 'list'?\n" + kTryHelp},
      {"help", {"help"}, {}, 0, StartsWith("Usage: bucketdesk-cli"), IsEmpty()},
      {"-h", {"-h"}, {}, 0, StartsWith("Usage: bucketdesk-cli"), IsEmpty()},
      {"--version", {"--version"}, {}, 0, "bucketdesk-cli " BUCKETDESK_VERSION "\n", IsEmpty()},
      {"-V", {"-V"}, {}, 0, "bucketdesk-cli " BUCKETDESK_VERSION "\n", IsEmpty()},
      {"every account setting missing", {"list"}, {noConfig}, 2, IsEmpty(),
       AllOf(StartsWith("bucketdesk-cli: "), HasSubstr("bucket, access key, secret key"), HasSubstr(empty),
             HasSubstr("BUCKETDESK_BUCKET"), HasSubstr("BUCKETDESK_ACCESS_KEY"), HasSubstr("BUCKETDESK_SECRET_KEY"))},
      {"secret key missing for upload", {"upload", "a.txt"}, account, 2, IsEmpty(),
       AllOf(StartsWith("bucketdesk-cli: "), HasSubstr("secret key"), HasSubstr("secret_key"), HasSubstr(empty),
             HasSubstr("BUCKETDESK_SECRET_KEY"), Not(HasSubstr("BUCKETDESK_BUCKET")))},
      {"--config names a missing file", {"--config", dir.path() + "/absent.ini", "list"}, {}, 2, IsEmpty(),
       AllOf(StartsWith("bucketdesk-cli: "), HasSubstr(dir.path() + "/absent.ini"))},
      {"--profile without a name", {"list", "--profile"}, {}, 2, IsEmpty(),
       "bucketdesk-cli: option --profile needs a profile's name\n" + kTryHelp},
      {"--profile the file does not have", {"--profile", "work", "list"}, {noConfig}, 2, IsEmpty(),
       "bucketdesk-cli: No profile \"work\" in the settings file " + empty +
           ": it has none (add a [profile work] section)\n"},
      {"a profile of the variable the file does not have", {"list"}, {noConfig, "BUCKETDESK_PROFILE=home"}, 2,
       IsEmpty(), HasSubstr("No profile \"home\" in the settings file " + empty)},
      {"unusable timeout", {"list"}, {noConfig, "BUCKETDESK_CONNECT_TIMEOUT=soon"}, 2, IsEmpty(),
       AllOf(StartsWith("bucketdesk-cli: "), HasSubstr("connect_timeout"), HasSubstr("BUCKETDESK_CONNECT_TIMEOUT"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = runCli(c.args, cleanEnvironment(c.environment));
    // Not fatal, so a wrong status still lets the two output checks below show what the tool said.
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.out, c.out);
    EXPECT_THAT(run.err, c.err);
  }
}

// Nothing listens at the address: each command says so in a line of its own words.
TEST(Usage, ConnectionFailuresNameTheAddressAndTheSystemsReason) {
  TempDir dir;
  // The same text goes into the settings and into the expected message, so the two cannot drift
  // apart.
  const std::string address = "127.0.0.1:" + std::to_string(unusedPort());
  const std::string refused = "cannot connect to " + address + ": connection refused\n";
  // The list host, the upload host and the download URL all lead to the one dead port, so the
  // expected address is the same whichever of them a command uses.
  const std::vector<std::string> environment = {
      "BUCKETDESK_CONFIG=" + dir.write("empty.ini", ""), "BUCKETDESK_BUCKET=demo", "BUCKETDESK_ACCESS_KEY=ak",
      "BUCKETDESK_SECRET_KEY=sk", "BUCKETDESK_LIST_HOST=" + address, "BUCKETDESK_UPLOAD_HOST=" + address,
      "BUCKETDESK_DOWNLOAD_URL=http://" + address + "/download/demo",
      // Tried once: the line is the last try's, whatever retries said before it.
      "BUCKETDESK_RETRIES=1"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Each command puts its own words in front of the shared reason. The upload row expects the
    // bare name a.txt, without the folder the file was written to.
    std::string err;
  } cases[] = {
      {"list", {"list"}, "bucketdesk-cli: listing failed: " + refused},
      {"upload", {"upload", dir.write("a.txt", "a")}, "bucketdesk-cli: a.txt: " + refused},
      {"get", {"get", "a.txt", "-o", dir.path() + "/out"}, "bucketdesk-cli: get a.txt: " + refused},
      {"delete", {"delete", "a.txt"}, "bucketdesk-cli: delete a.txt: " + refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = runCli(c.args, cleanEnvironment(environment));
    // Status 1 marks a command that was understood but failed; the rows about command line and
    // settings above expect 2.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
  }
}

// The usage text has one entry per command: each synopsis line starts with the command
// two blanks in, and no command has two.
TEST(Usage, OneEntryPerCommand) {
  RunResult run = runCli({"--help"}, cleanEnvironment());
  ASSERT_EQ(run.status, 0);
  // Looking up a command that was not counted yields 0, so the check for exactly 1 catches a
  // missing entry as well as a doubled one.
  std::map<std::string, int> entries;
  for (const std::string& line : lines(run.out)) {
    // Keeps the lines with exactly two blanks in front of a word. A third blank means a deeper
    // indent and a dash means an option. The size is tested first because line[2] needs three
    // characters.
    if (!line.starts_with("  ") || line.size() < 3 || line[2] == ' ' || line[2] == '-') continue;
    // The name runs from the third character to the next blank: in "  list    ..." that blank is
    // at 6, so 6 - 2 = 4 characters give "list". If there is no blank, substr takes the rest of
    // the line.
    ++entries[line.substr(2, line.find(' ', 2) - 2)];
  }
  // Entries outside this list are counted but not compared, so a new command is covered only once
  // it is added here.
  for (const char* command : {"list", "ls", "upload", "get", "delete", "mv", "cp", "stat", "sync", "check", "url", "buckets"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(entries[command], 1);
  }
  // Keeps the overview of all commands to at most 40 lines; a longer one fails the test.
  EXPECT_LE(lines(run.out).size(), 40u);
}

// The words of text that look like options ("-o", "--max"), each once.
std::set<std::string> optionsIn(const std::string& text) {
  std::set<std::string> found;
  // The first group demands the start or one of a few separators before the dash, so the hyphen
  // inside "bucketdesk-cli" does not count as an option. The second group is the option itself:
  // "[--block-jobs N]" gives "--block-jobs", with its inner hyphen. Static, so the expression is
  // compiled once.
  static const std::regex option(R"((^|[\s\[|,(=])(--?[a-zA-Z][a-zA-Z-]*))");
  // A default-constructed iterator marks the end of the matches. Group 2 is stored without the
  // separator in front of it, and the set drops repeats.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
    found.insert((*it)[2]);
  return found;
}

// COMMAND --help and help COMMAND: that command's usage, its options and an example,
// and none of the other commands' options.
TEST(Usage, HelpPerCommand) {
  struct Case {
    const char* command;
    // The exact set that the help may mention, with short and long spellings listed separately,
    // such as "-r" and "--recursive". The empty set for stat means that its help may show no
    // option at all.
    std::set<std::string> options;
  } cases[] = {
      {"list", {"--prefix", "--delimiter", "--max", "--json"}},
      {"ls", {"--max", "--json"}},
      {"upload", {"--key", "--overwrite", "--jobs", "--block-jobs", "--bwlimit"}},
      {"get", {"-o", "--overwrite", "--resume", "--jobs", "--block-jobs", "--bwlimit"}},
      {"delete", {"--prefix", "--all", "--force", "--jobs"}},
      {"mv", {"--overwrite", "--recursive", "-r"}},
      {"cp", {"--overwrite", "--recursive", "-r"}},
      {"stat", {}},
      {"sync", {"--delete", "--max-delete", "--force", "--dry-run", "--checksum", "-v", "--verbose", "--exclude",
                "--include", "--exclude-from", "--watch", "--settle", "--jobs", "--block-jobs", "--bwlimit"}},
      {"check", {"--checksum", "--exclude", "--include", "--exclude-from"}},
      {"url", {"--expires"}},
  };
  for (const Case& c : cases) {
    // Both ways of asking have to pass the same checks, so each command is run twice.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{c.command, "--help"}, std::vector<std::string>{"help", c.command}}) {
      SCOPED_TRACE(args[0] + " " + args[1]);
      RunResult run = runCli(args, cleanEnvironment());
      EXPECT_EQ(run.status, 0);
      EXPECT_THAT(run.err, IsEmpty());
      EXPECT_THAT(run.out, StartsWith(std::string("Usage: bucketdesk-cli [GLOBAL OPTIONS] ") + c.command));
      // The blank after the command makes sure that the example uses this very command and not a
      // longer word that begins with it.
      EXPECT_THAT(run.out, HasSubstr(std::string("\nExample:\n  bucketdesk-cli ") + c.command + " "));
      // Compared as whole sets, so an option missing from the help fails just as one too many
      // does. Global options must not be spelled out here either; the synopsis only says [GLOBAL
      // OPTIONS].
      EXPECT_EQ(optionsIn(run.out), c.options);
    }
  }
}

// A mistyped command or option names the nearest one, within two edits.
TEST(Usage, SuggestsTheNearestCommandOrOption) {
  struct Case {
    std::vector<std::string> args;
    // Only the middle of the message; the loop adds the program's name and the hint. Rows without
    // "did you mean" are too far from any known name, such as "remove". For "--prefx=a/" the whole
    // argument is quoted, but the suggestion is the bare "--prefix", so the value must not count
    // as part of the distance.
    std::string err;
  } cases[] = {
      {{"lsit"}, "unknown command 'lsit'; did you mean 'list'?"},
      {{"uplod", "a.txt"}, "unknown command 'uplod'; did you mean 'upload'?"},
      {{"synk", "a", ":"}, "unknown command 'synk'; did you mean 'sync'?"},
      {{"help", "stt"}, "unknown command 'stt'; did you mean 'stat'?"},
      {{"remove", "a"}, "unknown command 'remove'"},
      {{"list", "--jsno"}, "unknown option '--jsno'; did you mean '--json'?"},
      {{"upload", "a.txt", "--overwirte"}, "unknown option '--overwirte'; did you mean '--overwrite'?"},
      {{"list", "--prefx=a/"}, "unknown option '--prefx=a/'; did you mean '--prefix'?"},
      {{"list", "--everything"}, "unknown option '--everything'"},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the first and last arguments identify them; for a single argument
    // both are the same word.
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    RunResult run = runCli(c.args, cleanEnvironment());
    EXPECT_EQ(run.status, 2);
    // Full equality also fails a suggestion where none is expected.
    EXPECT_EQ(run.err, "bucketdesk-cli: " + c.err + "\n" + kTryHelp);
  }
}

// bucketdesk-sandbox COMMAND --help: that command's usage on standard output, status 0;
// --version: the version.
TEST(Usage, SandboxCommandHelp) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> shown;
    // Pieces of the other commands' synopses, which show that the help is limited to the command
    // asked about. The version rows use "usage" to make sure that no help comes along.
    std::vector<std::string> notShown;
  } cases[] = {
      {"init --help", {"init", "--help"}, {"bucketdesk-sandbox init --data DIR"}, {"serve", "seed --data"}},
      {"serve -h", {"serve", "-h"}, {"bucketdesk-sandbox serve --data DIR"}, {"init --data", "seed --data"}},
      {"seed --data X --help", {"seed", "--data", "X", "--help"}, {"bucketdesk-sandbox seed --data DIR"},
       {"init --data", "serve --data"}},
      {"--help", {"--help"}, {"init --data", "serve --data", "seed --data", "--version | -V"}, {}},
      {"--version", {"--version"}, {"bucketdesk-sandbox " BUCKETDESK_VERSION "\n"}, {"usage"}},
      {"-V", {"-V"}, {"bucketdesk-sandbox " BUCKETDESK_VERSION "\n"}, {"usage"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // runProgram takes the complete argument vector, so the program's path has to come first,
    // before the row's arguments.
    std::vector<std::string> argv = {sandboxBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult run = runProgram(argv);
    // Holds for the seed row too, where --help comes after another option and its value and still
    // has to lead to the usage text.
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.err, IsEmpty());
    // Each piece is checked on its own, so a failure names the one that is missing.
    for (const std::string& text : c.shown) EXPECT_THAT(run.out, HasSubstr(text));
    for (const std::string& text : c.notShown) EXPECT_THAT(run.out, Not(HasSubstr(text)));
  }
}

}  // namespace
}  // namespace bucketdesk::testing
