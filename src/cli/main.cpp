// bucketdesk-cli: the storage client for scripts and machines without a display.
// Exit status: 0 done, 1 the request failed, 2 a usage or settings error, 128 + the
// signal's number when SIGINT or SIGTERM stopped it.

#include <unistd.h>

#include <iostream>
#include <tuple>

#include "commandLine.h"
#include "commands.h"
#include "coreDumps.h"
#include "errors.h"
#include "failureText.h"
#include "folders.h"
#include "interrupt.h"
#include "keyring.h"
#include "settings.h"

using namespace bucketdesk;

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;
// Seconds a url works without --expires.
constexpr std::int64_t kDefaultUrlLifetime = 3600;

// Names the command in main()'s line for a raised StorageError. Failures that a command reports
// key by key do not pass through here.
const char* failureLabel(cli::Command command) {
  switch (command) {
    case cli::Command::Upload: return "upload";
    case cli::Command::Delete: return "delete";
    case cli::Command::Move: return "mv";
    case cli::Command::Copy: return "cp";
    case cli::Command::Sync: return "sync";
    case cli::Command::Check: return "check";
    case cli::Command::Stat: return "stat";
    case cli::Command::Buckets: return "buckets";
    case cli::Command::Url: return "url";
    default: return "listing";
  }
}

// Returns the exit status of a run whose failures were reported as they came.
int run(const cli::Invocation& invocation) {
  // Help and version return before settings are loaded, so they work on a machine that has no
  // account set up.
  switch (invocation.command) {
    case cli::Command::Help:
      std::cout << cli::usage(invocation.helpCommand);
      return 0;
    case cli::Command::Version:
      std::cout << "bucketdesk-cli " BUCKETDESK_VERSION "\n";
      return 0;
    default:
      break;
  }
  Settings settings = keyring::loadAccountSettings(invocation.configFile, invocation.profile);
  // The bucket from the command line goes in before requireAccount() looks at the settings, and
  // noteAccount() follows before any request can fail with a 401.
  if (invocation.bucket) useBucket(settings, *invocation.bucket);
  settings.requireAccount(invocation.command != cli::Command::Buckets);
  cli::noteAccount(settings);
  // Command line values replace the loaded ones only when given; an empty optional leaves the
  // setting as it was.
  if (invocation.blockJobs) settings.blockJobs = *invocation.blockJobs;
  if (invocation.retries) settings.retries = *invocation.retries;
  if (invocation.jobs) settings.jobs = *invocation.jobs;
  if (invocation.rates) std::tie(settings.sendRate, settings.receiveRate) = *invocation.rates;
  // Standard error is tested, not standard output, because progress is drawn there: with output
  // redirected to a file, progress still shows.
  const bool terminal = isatty(STDERR_FILENO) == 1;
  switch (invocation.command) {
    case cli::Command::List:
      // ListOptions is filled by position, so this order must follow its fields: prefix,
      // maxObjects, json, delimiter. An empty delimiter gives the flat listing.
      cli::listBucket(settings,
                      {invocation.prefix, invocation.maxObjects.value_or(SIZE_MAX), invocation.json,
                       invocation.delimiter.value_or("")},
                      std::cout, std::cerr);
      return 0;
    case cli::Command::Ls:
      cli::listBucket(settings,
                      {folderPrefix(invocation.prefix), invocation.maxObjects.value_or(SIZE_MAX), invocation.json,
                       kFolderDelimiter},
                      std::cout, std::cerr);
      return 0;
    case cli::Command::Get: {
      DownloadOptions options;
      options.replace = invocation.overwrite;
      options.resume = invocation.resume;
      // An output that was not given compares unequal to "-" and goes on to getObjects().
      // keys.front() needs at least one key.
      if (invocation.output == "-")
        return cli::getToOutput(settings, invocation.keys.front(), STDOUT_FILENO, terminal, std::cerr) ? kFailed : 0;
      // The count of failures is reduced to 0 or 1, since an exit status keeps only its low 8
      // bits: 256 failed keys would otherwise read as success.
      return cli::getObjects(settings, invocation.keys, invocation.output, options, terminal, std::cerr) ? kFailed : 0;
    }
    case cli::Command::Delete:
      // prefixGiven is tested rather than the prefix's text, which may be empty. deleteUnder()
      // returns true for success, unlike the commands that count failures, so the two results are
      // swapped here. Without a terminal on standard input it gets null and cannot ask.
      if (invocation.prefixGiven || invocation.all)
        return cli::deleteUnder(settings, invocation.prefix, invocation.force,
                                isatty(STDIN_FILENO) == 1 ? &std::cin : nullptr, std::cerr)
                   ? 0
                   : kFailed;
      return cli::deleteObjects(settings, invocation.keys, std::cerr) ? kFailed : 0;
    case cli::Command::Move:
    case cli::Command::Copy:
      return cli::transferObjects(settings, invocation.command == cli::Command::Move, invocation.source,
                                  invocation.destination, invocation.overwrite, invocation.recursive, std::cerr)
                 ? kFailed
                 : 0;
    case cli::Command::Buckets:
      cli::listBuckets(settings, std::cout);
      return 0;
    case cli::Command::Url:
      return cli::printUrls(settings, invocation.keys, invocation.expires.value_or(kDefaultUrlLifetime), std::cout,
                            std::cerr)
                 ? kFailed
                 : 0;
    case cli::Command::Stat:
      return cli::statObjects(settings, invocation.keys, std::cout, std::cerr) ? kFailed : 0;
    case cli::Command::Sync:
    case cli::Command::Check: {
      SyncOptions options;
      // The side that starts with ":" is the bucket, and substr(1) drops that mark. Source "docs"
      // with destination ":backup/" gives Up, folder "docs" and prefix "backup/"; the two
      // exchanged give Down with the same folder and prefix.
      const bool up = invocation.destination.starts_with(':');
      options.direction = up ? SyncDirection::Up : SyncDirection::Down;
      options.bucket = settings.bucket;
      options.folder = up ? invocation.source : invocation.destination;
      options.prefix = (up ? invocation.destination : invocation.source).substr(1);
      options.deleteExtra = invocation.deleteExtra;
      // Falls back to the default SyncOptions already holds, so that number is kept in one place.
      options.maxDelete = invocation.maxDelete.value_or(options.maxDelete);
      options.force = invocation.force;
      options.dryRun = invocation.dryRun;
      options.checksum = invocation.checksum;
      // Filters are added in the order the invocation holds them.
      for (const auto& [kind, text] : invocation.filters) {
        if (kind == cli::FilterKind::ExcludeFrom) options.filters.addFrom(text);
        else options.filters.add(text, kind == cli::FilterKind::Include);
      }
      // checkFolder() already returns an exit status (0, 1 or 2), so it is passed on unchanged.
      if (invocation.command == cli::Command::Check) return cli::checkFolder(settings, options, std::cout, std::cerr);
      if (invocation.watch) {
        WatchOptions watch;
        watch.sync = options;
        watch.settle = invocation.settle.value_or(watch.settle);
        watch.walkAgain = cli::walkAgainAsked;
        // Installed only for a watch and before it starts; in other runs SIGHUP keeps the action
        // it had. The handler sets a flag that walkAgain reads and clears.
        cli::watchWalkRequests();
        // A signal ends the watch by raising TransferCancelled, which main() turns into the exit
        // status.
        cli::watchSync(settings, watch, invocation.verbose, std::cout, std::cerr);
        return 0;
      }
      return cli::syncFolder(settings, options, invocation.verbose, terminal, std::cout, std::cerr) ? 0 : kFailed;
    }
    default:
      // Without files, the path comes from the settings. uploadFile() reports failure by raising,
      // so reaching the return below means success. For "-", key is dereferenced and must be set.
      if (invocation.files.empty())
        cli::uploadFile(settings, settings.uploadFile, terminal, std::cout);
      else if (invocation.files.front() == "-")
        return cli::uploadInput(settings, STDIN_FILENO, *invocation.key, invocation.overwrite, terminal, std::cout,
                                std::cerr)
                   ? 0
                   : kFailed;
      else if (!cli::uploadFiles(settings, invocation.files, invocation.key, invocation.overwrite, terminal, std::cout,
                                 std::cerr))
        return kFailed;
      return 0;
  }
}

// 128 + the signal's number, after saying so; a signal ends the tool however the
// command came out.
int interrupted() {
  // SIGINT (2) gives 130 and SIGTERM (15) gives 143.
  std::cerr << "bucketdesk-cli: interrupted\n";
  return 128 + cli::interruptSignal();
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before the settings, and with them the secret key, are loaded.
  keepSecretsOutOfCoreDumps();
  cli::watchInterrupts();
  // Declared outside the try block so that the StorageError handler can still read which command
  // ran.
  cli::Invocation invocation;
  try {
    invocation = cli::parseCommandLine(argc, argv);
    int status = run(invocation);
    // Commands that report failures key by key return normally even when a signal cut them short,
    // so the signal is checked before their status is used.
    if (cli::interruptSignal() != 0) return interrupted();
    // Output may sit in the buffer until now, and a stream that failed earlier stays failed, so
    // this one test also catches a full disk during the run. Without it the tool could exit with 0
    // after losing output.
    if (!std::cout.flush()) {
      std::cerr << "bucketdesk-cli: cannot write to standard output\n";
      return kFailed;
    }
    return status;
  } catch (const cli::UsageError& error) {
    std::cerr << "bucketdesk-cli: " << error.what() << '\n';
    // Run with no arguments at all, the tool prints the whole usage text; any other mistake gets
    // one line pointing to it.
    if (argc == 1) std::cerr << '\n' << cli::usage();
    else std::cerr << "Try 'bucketdesk-cli --help'.\n";
    return kUsage;
  } catch (const TransferCancelled&) {
    return interrupted();
  } catch (const SettingsError& error) {
    std::cerr << "bucketdesk-cli: " << error.what() << '\n';
    return kUsage;
  } catch (const StorageError& error) {
    // A request stopped by a signal may also surface as a StorageError; it is then reported as an
    // interruption, not as a failed command.
    if (cli::interruptSignal() != 0) return interrupted();
    std::cerr << "bucketdesk-cli: " << failureLabel(invocation.command) << " failed: " << cli::failureText(error)
              << '\n';
    // check keeps 1 for "the sides differ".
    return invocation.command == cli::Command::Check ? kUsage : kFailed;
  } catch (const std::exception& error) {
    // Handlers are tried in order, so this general one has to stay last.
    std::cerr << "bucketdesk-cli: " << error.what() << '\n';
    return kFailed;
  }
}
