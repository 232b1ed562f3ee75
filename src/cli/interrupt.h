#pragma once

// Ctrl+C and SIGTERM during a request: the handler only notes the signal, and the
// requests' poll handler stops the transfer, so that the tool unwinds and ends cleanly.
namespace bucketdesk::cli {

// Installs the handlers for SIGINT and SIGTERM.
void watchInterrupts();

// The signal that asked the tool to stop, or 0.
int interruptSignal();

// False once a signal has asked the tool to stop; the tool's requests poll it.
bool keepRunning();

// Makes SIGHUP ask a watch to walk its folder again instead of ending the tool.
void watchWalkRequests();

// True once after each SIGHUP since watchWalkRequests().
bool walkAgainAsked();

}  // namespace bucketdesk::cli
