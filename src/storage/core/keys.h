#pragma once

#include <cstddef>
#include <string>

// What an object key may be.
namespace bucketdesk {

// Longest object key the service takes, in bytes.
constexpr std::size_t kMaxKeyBytes = 750;

// Why key cannot name an object (empty, longer than kMaxKeyBytes, not UTF-8), or ""
// when it can.
std::string keyProblem(const std::string& key);
// Raises StorageError with keyProblem() unless key can name an object.
void checkKey(const std::string& key);

}  // namespace bucketdesk
