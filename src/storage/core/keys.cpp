/*
 * Tests an object name for emptiness, byte length and encoding in turn; the first test that fails
 * supplies the text checkKey() throws.
 */
#include "keys.h"

#include "errors.h"
#include "text.h"

namespace bucketdesk {

std::string keyProblem(const std::string& key) {
  if (key.empty()) return "An object name cannot be empty";
  // 250 three-byte characters just fit, 251 do not.
  if (key.size() > kMaxKeyBytes)
    return "The name is " + std::to_string(key.size()) + " bytes long; the service takes at most " +
           std::to_string(kMaxKeyBytes);
  if (!isUtf8(key)) return "The name is not valid UTF-8";
  return {};
}

void checkKey(const std::string& key) {
  std::string problem = keyProblem(key);
  if (!problem.empty()) throw StorageError(problem);
}

}  // namespace bucketdesk
