#include "coreDumps.h"

#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>

namespace bucketdesk {

void keepSecretsOutOfCoreDumps() {
  const char* debug = std::getenv(kDebugCoreVariable);
  if (debug && std::strcmp(debug, "1") == 0) return;
  // The secret key sits in many copies (settings, client, OpenSSL's HMAC state), so the
  // whole process is kept from dumping rather than single pages.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace bucketdesk
