#include "interrupt.h"

#include <csignal>

namespace bucketdesk::cli {
namespace {

volatile std::sig_atomic_t received = 0;

extern "C" void noteSignal(int signal) { received = signal; }

}  // namespace

void watchInterrupts() {
  struct sigaction action {};
  action.sa_handler = noteSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int interruptSignal() { return received; }

bool keepRunning() { return received == 0; }

}  // namespace bucketdesk::cli
