#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bucketdesk::bench {

// Command line of the timing helpers: FILE [--runs N] [--warmup N].
struct TimingArgs {
  std::string file;
  int runs = 5;
  int warmup = 1;
};

// Parses argv; on a mistake prints usage to stderr and exits with status 2.
TimingArgs parseTimingArgs(int argc, char** argv, const char* usage);

// The whole file's bytes; exits with status 1 naming the file when it cannot be read.
std::string readWholeFile(const std::string& path);

// Runs body warmup times untimed, then runs times timed; returns each timed run's
// seconds, measured with a steady clock.
std::vector<double> timeRuns(const TimingArgs& args, const std::function<void()>& body);

// One JSON line: {"seconds": [...], "median": ..., plus the extra members}.
void printResult(const std::vector<double>& seconds, const std::string& extraMembers);

// Plain sockets for the load generators, so that the load costs less than what it measures.
// A connected TCP socket (TCP_NODELAY), or -1.
int connectTo(const std::string& host, int port);
// False when the connection failed.
bool sendAll(int fd, const std::string& bytes);
// The peer servers: a socket listening on 127.0.0.1 at a free port (socketFlags added to
// its type, SOCK_NONBLOCK say), whose port is printed as the first line of standard output;
// exits with status 1 naming program when it cannot listen.
int listenOnLoopback(const char* program, int backlog, int socketFlags = 0);
// The next connection accepted on listener, or -1 once standard input has closed (the
// benchmark script's sign to stop).
int acceptUntilInputCloses(int listener);
// Reads one HTTP answer (head and Content-Length body) after what pending holds already,
// keeping any bytes past it in pending; its status, or 0 when the connection failed.
int readAnswer(int fd, std::string& pending);

// What a load of keep-alive clients got done: answers 200, failures (a connection that could
// not be made or that failed counts once), and the seconds from the start to the last join.
struct LoadResult {
  long done = 0;
  long failed = 0;
  double seconds = 0;
};

// clients threads, each on one keep-alive connection to hostPort ("HOST:PORT"), send
// request(client, n) for n = 0, 1, ... and read each answer whole, for seconds. A client
// stops at its connection's first failure.
LoadResult keepAliveLoad(const std::string& hostPort, int clients, double seconds,
                         const std::function<std::string(int client, long n)>& request);

}  // namespace bucketdesk::bench
