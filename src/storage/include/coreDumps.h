#pragma once

namespace bucketdesk {

// The variable that, set to 1, lets a process of ours write a core dump when debugging.
constexpr const char* kDebugCoreVariable = "BUCKETDESK_DEBUG_CORE";

// Makes the calling process write no core dump (and lets no other process of the user
// read its memory), so that a crash never leaves the secret key on disk; unless
// BUCKETDESK_DEBUG_CORE=1 is set. Called first thing by the window and the tool.
void keepSecretsOutOfCoreDumps();

}  // namespace bucketdesk
