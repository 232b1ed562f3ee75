// bucketdesk-sandbox: a local service that speaks the storage protocol, for trying the
// window and the tool on a machine that does not reach the real service.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "blockStore.h"
#include "objectStore.h"
#include "service.h"

namespace {

using namespace bucketdesk::sandbox;

// Each command's synopsis and description, as the usage text shows them.
struct CommandUsage {
  const char* name;
  const char* text;
};
// main() looks a command up here just to decide whether --help after it is answered; the calls
// themselves are a separate chain of comparisons there. A new command therefore needs an entry
// here and a branch in main(), under the same name. The defaults quoted in the texts are written
// by hand and have to follow the code.
constexpr CommandUsage kCommands[] = {
    {"init",
     "  bucketdesk-sandbox init --data DIR [--bucket NAME] [--listen ADDR:PORT]\n"
     "      Creates DIR (mode 0700) with an account and the bucket (default demo), or adds\n"
     "      the bucket to the account DIR has. Writes DIR/client.ini, the settings for the\n"
     "      window and the tool, when it is missing (so it names the first bucket), with\n"
     "      ADDR:PORT (default 127.0.0.1:9400) as every endpoint; with --listen an existing\n"
     "      client.ini is pointed there too. Prints the commands to run next.\n"},
    {"serve",
     "  bucketdesk-sandbox serve --data DIR [--listen ADDR:PORT] [--read-timeout SECONDS]\n"
     "                           [--max-size BYTES] [--max-connections N] [--busy-idle-timeout SECONDS]\n"
     "                           [--block-lifetime SECONDS] [--inline-max BYTES] [--max-pending BYTES]\n"
     "                           [--max-body-memory BYTES]\n"
     "      Serves DIR on ADDR:PORT (port 0 picks a free one), else on the address that\n"
     "      DIR/client.ini names (list_host), else on 127.0.0.1:9400, until SIGINT or SIGTERM.\n"
     "      Waits up to 600 s for a request's next bytes (10 s for its head once it has begun),\n"
     "      takes at most 64 connections from one client address; objects up to 8 GiB by default.\n"
     "      At most N connections in all (default: the descriptor limit less 256): past it the\n"
     "      one idle longest is closed, or 503 answered when none is idle; while more than half\n"
     "      are open, connections idle for 30 s (--busy-idle-timeout) are closed.\n"
     "      The blocks of a block upload are kept 7 days (--block-lifetime, for tests); one\n"
     "      account's unfinished blocks hold at most 4 GiB or a quarter of the free space at\n"
     "      the start, whichever is less (--max-pending); past it mkblk is answered 429.\n"
     "      Objects of at most 64 KiB (--inline-max, 0 to 1 MiB) are kept in the database.\n"
     "      Request bodies take at most 256 MiB of memory at once (--max-body-memory); past it\n"
     "      a request waits, then is answered 503. A request is allowed from its head first.\n"},
    {"bucket",
     "  bucketdesk-sandbox bucket add NAME --data DIR\n"
     "  bucketdesk-sandbox bucket list --data DIR\n"
     "  bucketdesk-sandbox bucket remove NAME --data DIR [--force]\n"
     "      The buckets of DIR's account, which the signed POST /buckets lists: add one, list\n"
     "      them one a line, or remove one, which is refused while it holds objects unless\n"
     "      --force removes them with it. DIR may be served meanwhile.\n"},
    {"seed",
     "  bucketdesk-sandbox seed --data DIR --count N [--bucket NAME] [--prefix P] [--size BYTES]\n"
     "      A testing aid: adds N objects named P0000000, P0000001, ... (default P: seed/)\n"
     "      to the bucket (default demo), each BYTES of zeros (default 0), straight into the\n"
     "      store in one transaction. Keys that exist are kept. DIR may be served meanwhile.\n"},
};

// The usage of command, or of every command when command names none.
std::string usage(const std::string& command = {}) {
  // With "seed" the result is the heading and that one entry; with the empty default it is every
  // entry plus the two lines on help and version.
  std::string text = "usage:\n";
  for (const CommandUsage& entry : kCommands)
    if (command.empty() || command == entry.name) text += entry.text;
  if (command.empty()) text += "  bucketdesk-sandbox [COMMAND] --help | -h\n  bucketdesk-sandbox --version | -V\n";
  return text;
}

bool isHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// A mistake in the command line: the message and the usage go to standard error.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Options as "--name value" pairs; every name must be one of allowed.
std::map<std::string, std::string> parseOptions(const std::vector<std::string>& args,
                                                const std::vector<std::string>& allowed) {
  std::map<std::string, std::string> options;
  // Steps over name and value together, so a value is taken as it stands even when it begins with
  // "--". A repeated option keeps its last value.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (std::find(allowed.begin(), allowed.end(), args[i]) == allowed.end())
      throw UsageError("unknown option " + args[i]);
    if (i + 1 >= args.size()) throw UsageError(args[i] + " needs a value");
    options[args[i]] = args[i + 1];
  }
  // The lookup adds an empty entry when the option is absent, so one test covers both a missing
  // and an empty DIR. Callers can rely on a non-empty --data after this returns.
  if (options["--data"].empty()) throw UsageError("--data DIR is required");
  return options;
}

// Reads text as a decimal number of at least least. UsageError is raised for anything else, and
// name is there for its message.
std::int64_t wholeNumber(const std::string& name, const std::string& text, std::int64_t least) {
  std::size_t end = 0;
  long long value = 0;
  try {
    // stoll() stops at the first character that is no digit and reports where: "12x" gives 12 with
    // end 2, which differs from the size 3 and is refused below. Text without a number, or a
    // number too large for long long, throws instead.
    value = std::stoll(text, &end);
  } catch (const std::exception&) {
    // Zero marks the failure, so the single test below handles a thrown error and trailing text
    // alike.
    end = 0;
  }
  if (end == 0 || end != text.size() || value < least)
    throw UsageError(name + (least > 0 ? " takes a positive whole number" : " takes a whole number"));
  return value;
}

std::int64_t positiveNumber(const std::string& name, const std::string& text) { return wholeNumber(name, text, 1); }

// "HOST:PORT", "[IPV6]:PORT".
void parseListen(const std::string& text, ServiceOptions& options) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:9400"
  // splits into "[::1]" and "9400". A colon at either end would leave the host or the port empty.
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    throw UsageError("--listen takes ADDR:PORT");
  std::string host = text.substr(0, colon);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = text.substr(colon + 1);
  // The length is limited before std::stoi() runs, so the largest value it can meet is 99999 and
  // it cannot overflow. The port is not empty here, as the colon was not the last character.
  bool digits = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  // An empty host can still come from "[]". Port 0 passes, since serve accepts it; init refuses it
  // itself.
  if (host.empty() || !digits || std::stoi(port) > 65535) throw UsageError("--listen takes ADDR:PORT");
  // options is changed once all checks have passed, so a refused address leaves it as it was.
  options.host = host;
  options.port = std::stoi(port);
}

// text as one word of a shell command: as it is when that is safe, else in single quotes.
std::string shellWord(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-./:=@%+,") ==
                           std::string::npos)
    return text;
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'. Empty text becomes '', which still counts as one
  // word.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

int init(const std::vector<std::string>& args) {
  auto options = parseOptions(args, {"--data", "--bucket", "--listen"});
  std::string dir = options["--data"];
  std::string bucket = options.count("--bucket") ? options["--bucket"] : "demo";
  // Stays empty without --listen, which tells initialise() that no address was asked for.
  std::string address;
  if (options.count("--listen")) {
    // Parsed into a throwaway just to check it. What is passed on is the text as typed, with the
    // brackets of an IPv6 host still in place.
    ServiceOptions checked;
    parseListen(options["--listen"], checked);
    if (checked.port == 0) throw UsageError("init --listen needs the port the clients will reach, not 0");
    address = options["--listen"];
  }
  // Called after all checks of the command line, so a mistake there leaves DIR untouched.
  InitResult result = ObjectStore::initialise(dir, bucket, address);
  std::cout << (result.createdAccount ? "created an account in " : "kept the account in ") << dir << "\n";
  std::cout << "bucket " << bucket << (result.addedBucket ? ": added" : ": already there") << "\n";
  std::cout << "next, serve it and list it with the tool:\n"
            << "  bucketdesk-sandbox serve --data " << shellWord(dir) << "\n"
            << "  bucketdesk-cli --config " << shellWord(result.configPath) << " list\n";
  // The settings file's path stays the last line, for scripts.
  std::cout << (result.wroteConfig     ? "wrote the settings file, which names "
                : result.pointedConfig ? "pointed the existing settings file at "
                                       : "kept the existing settings file, which names ")
            << (result.configAddress.empty() ? "no address" : result.configAddress) << ":\n"
            << result.configPath << std::endl;
  return 0;
}

// Takes its own copy of the arguments, because it removes the action, --force and NAME from it in
// turn until "--name value" pairs are left for parseOptions().
int bucket(std::vector<std::string> args) {
  const std::string action = args.empty() ? "" : args.front();
  // No arguments at all give the empty action, which is refused here; the erase below needs at
  // least one element.
  if (action != "add" && action != "list" && action != "remove")
    throw UsageError("bucket takes add NAME, list or remove NAME");
  args.erase(args.begin());
  // --force has no value, so it has to go before anything walks the arguments in pairs. In "remove
  // photos --force --data DIR" it would otherwise take --data as its value.
  const bool force = std::erase(args, "--force") > 0;
  if (force && action != "remove") throw UsageError("--force applies to bucket remove only");
  std::string name;
  if (action != "list") {
    // NAME is the one argument that is neither an option nor an option's value.
    for (std::size_t i = 0; i < args.size(); i += args[i].starts_with("--") ? 2 : 1)
      if (!args[i].starts_with("--")) {
        // In "--data DIR photos" the search jumps from 0 to 2, so DIR is not mistaken for the
        // name. The first match is taken and the loop ends, as the erase shifts the indexes; a
        // second bare word is left for parseOptions() to refuse as an unknown option.
        name = args[i];
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    if (name.empty()) throw UsageError("bucket " + action + " needs the bucket's NAME");
  }
  auto options = parseOptions(args, {"--data"});
  const std::string& dir = options["--data"];
  if (action == "list") {
    for (const std::string& each : ObjectStore::listBuckets(dir)) std::cout << each << "\n";
  } else if (action == "add") {
    const bool added = ObjectStore::addBucket(dir, name);
    std::cout << "bucket " << name << (added ? ": added" : ": already there") << "\n";
  } else {
    // The count of objects removed along with the bucket is mentioned in the message when it is
    // above zero.
    const std::int64_t objects = ObjectStore::removeBucket(dir, name, force);
    std::cout << "bucket " << name << ": removed";
    if (objects > 0) std::cout << " with " << objects << (objects == 1 ? " object" : " objects");
    std::cout << "\n";
  }
  std::cout << std::flush;
  return 0;
}

int seed(const std::vector<std::string>& args) {
  auto options = parseOptions(args, {"--data", "--count", "--bucket", "--prefix", "--size"});
  if (!options.count("--count")) throw UsageError("--count N is required");
  // The count must be at least 1, while the size below may be 0 and so uses wholeNumber()
  // directly.
  std::int64_t count = positiveNumber("--count", options["--count"]);
  std::int64_t size = options.count("--size") ? wholeNumber("--size", options["--size"], 0) : 0;
  std::string bucket = options.count("--bucket") ? options["--bucket"] : "demo";
  std::string prefix = options.count("--prefix") ? options["--prefix"] : "seed/";
  // The printed number can be smaller than --count, since keys that exist are kept and not counted
  // as added.
  std::int64_t added = ObjectStore::seed(options["--data"], bucket, prefix, count, size);
  std::cout << "added " << added << " objects to bucket " << bucket << std::endl;
  return 0;
}

// Runs the service in a second thread while this one waits for a stop signal. The order matters:
// signals are blocked before any thread starts, the store gets its limits before the Service is
// built on it, and the address is printed after bind() has settled the port. The store is declared
// before the service and so outlives it.
int serve(const std::vector<std::string>& args) {
  auto options = parseOptions(
      args, {"--data", "--listen", "--read-timeout", "--max-size", "--max-connections", "--busy-idle-timeout",
                    "--block-lifetime", "--inline-max", "--max-pending", "--max-body-memory"});
  ServiceOptions serviceOptions;
  // The command line comes first, then the address in client.ini; when both are missing,
  // serviceOptions keeps its built-in host and port.
  if (options.count("--listen")) {
    parseListen(options["--listen"], serviceOptions);
  } else if (const std::string named = ObjectStore::configuredAddress(options["--data"]); !named.empty()) {
    // The address the clients were told, unless the command line says otherwise.
    try {
      // parseListen() words its error for --listen, which the user did not give here, so the error
      // is replaced by one that names the settings file.
      parseListen(named, serviceOptions);
    } catch (const UsageError&) {
      throw UsageError(options["--data"] + "/client.ini names list_host = " + named +
                       ", which is no ADDR:PORT to serve; give --listen ADDR:PORT");
    }
  }
  if (options.count("--read-timeout"))
    serviceOptions.readTimeout = std::chrono::seconds(positiveNumber("--read-timeout", options["--read-timeout"]));
  if (options.count("--max-size")) serviceOptions.maxSize = positiveNumber("--max-size", options["--max-size"]);
  // The cap of 1 << 24 keeps the cast to int in range: 5000000000 becomes 16777216.
  if (options.count("--max-connections"))
    serviceOptions.maxConnections =
        static_cast<int>(std::min<std::int64_t>(positiveNumber("--max-connections", options["--max-connections"]), 1 << 24));
  if (options.count("--max-body-memory")) {
    serviceOptions.maxBodyMemory = positiveNumber("--max-body-memory", options["--max-body-memory"]);
    if (serviceOptions.maxBodyMemory < kMinBodyMemory)
      throw UsageError("--max-body-memory takes at least " + std::to_string(kMinBodyMemory) + " bytes");
  }
  if (options.count("--busy-idle-timeout"))
    serviceOptions.busyIdleTimeout =
        std::chrono::seconds(positiveNumber("--busy-idle-timeout", options["--busy-idle-timeout"]));

  // The signals are taken by sigwait() below; every thread started later inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // A thread that left these signals unblocked could receive one, and its default action would end
  // the process without the orderly stop below.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the service
  // Every connection holds a descriptor: allow as many as the system lets this process have.
  rlimit files{};
  // Raises the soft limit to the hard one, which needs no privilege. A failure is ignored, and the
  // service then runs with the descriptors it has. This precedes the Service because the default
  // connection bound depends on the limit.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  ObjectStore store(options["--data"]);
  if (options.count("--inline-max")) {
    // 0 is accepted here, unlike for the other limits, so this takes the lower bound of 0 and
    // checks the upper one separately.
    std::int64_t limit = wholeNumber("--inline-max", options["--inline-max"], 0);
    if (limit > kMaxInlineLimit) throw UsageError("--inline-max takes 0 to " + std::to_string(kMaxInlineLimit) + " bytes");
    store.setInlineLimit(limit);
  }
  if (options.count("--block-lifetime"))
    store.blocks().setLifetime(positiveNumber("--block-lifetime", options["--block-lifetime"]));
  if (options.count("--max-pending"))
    store.blocks().setMaxPending(positiveNumber("--max-pending", options["--max-pending"]));
  Service service(store, serviceOptions);
  // With port 0 the system picks the port, so the number printed has to be the one returned here,
  // not the one in the options.
  int port = service.bind();
  // Puts back the brackets that parseListen() removed, without which the colons of ::1 would run
  // into the port.
  std::string host = serviceOptions.host.find(':') == std::string::npos ? serviceOptions.host
                                                                        : "[" + serviceOptions.host + "]";
  // std::endl flushes, so a script reading through a pipe sees the address at once, before this
  // thread goes to sleep.
  std::cout << "listening on http://" << host << ":" << port << std::endl;

  // std::thread::join() has no time limit; waiting on this future is what makes the bounded wait
  // at shutdown possible.
  std::promise<void> finished;
  auto served = finished.get_future();
  std::thread listener([&] {
    service.run();
    // Set before the signal is sent, so when that signal wakes the main thread the future is
    // already ready.
    finished.set_value();
    // Ended without a signal (the socket failed): wake the waiting main thread.
    kill(getpid(), SIGTERM);
  });
  int received = 0;
  // Which of the two signals came makes no difference. As it is taken here and not in a handler,
  // the code that follows may lock and allocate freely.
  sigwait(&stopSignals, &received);
  service.stop();
  // Requests in progress get a second. An upload cut off then leaves only its temporary
  // file, which goes now (and would go at the next start anyway).
  if (served.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    // The result is kept in a variable so that it lasts until the process ends, through the
    // clearing of the staging files.
    auto paused = store.pause();
    store.clearStaging();
    std::fflush(stderr);
    // Leaves without running destructors. The listener still uses store and service, and
    // destroying a std::thread that was not joined would call std::terminate().
    std::_Exit(0);
  }
  // After an ordinary stop the listener still sends its own SIGTERM. The signal is blocked in this
  // thread, so it stays pending and the exit status remains 0.
  listener.join();
  return 0;
}

}  // namespace

// Exit status 0 means success or help, 1 a failure while running a command, 2 a mistake in the
// command line.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) throw UsageError("a command is required");
    if (isHelp(args[0])) {
      std::cout << usage();
      return 0;
    }
    if (args[0] == "--version" || args[0] == "-V") {
      std::cout << "bucketdesk-sandbox " BUCKETDESK_VERSION "\n";
      return 0;
    }
    // Copied before the erase, which overwrites the first element.
    std::string command = args[0];
    args.erase(args.begin());
    const bool known = std::any_of(std::begin(kCommands), std::end(kCommands),
                                   [&](const CommandUsage& entry) { return command == entry.name; });
    // Help is recognised anywhere after a known command and wins over every other argument, so
    // nothing is run. After an unknown command it is not looked at, and the error below is raised.
    if (known && std::any_of(args.begin(), args.end(), isHelp)) {
      std::cout << usage(command);
      return 0;
    }
    if (command == "init") return init(args);
    if (command == "serve") return serve(args);
    if (command == "seed") return seed(args);
    if (command == "bucket") return bucket(args);
    throw UsageError("unknown command " + command);
  } catch (const UsageError& error) {
    // UsageError derives from std::exception, so its handler has to come before the general one,
    // which prints the message without the usage.
    std::cerr << "bucketdesk-sandbox: " << error.what() << "\n" << usage();
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "bucketdesk-sandbox: " << error.what() << "\n";
    return 1;
  }
}
