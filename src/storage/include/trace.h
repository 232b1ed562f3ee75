#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The diagnostic trace: a debug channel that nothing in the program depends on.
// By default lines go to the system log at debug priority; BUCKETDESK_TRACE="-" sends
// them to standard error and BUCKETDESK_TRACE=PATH appends them to that file.
// Credentials (secret key, signatures, tokens, Authorization values) never go here.
namespace bucketdesk::trace {

void message(std::string_view text);
void message(std::string_view text, std::string_view tag);
void integer(std::int64_t value);

// Replaces the destination of every later line (one call per line, without newline);
// an empty function restores the default. For tests that capture the trace.
using Sink = std::function<void(const std::string& line)>;
void setSink(Sink sink);

}  // namespace bucketdesk::trace
