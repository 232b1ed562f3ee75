#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bucketdesk::testing {

// The Failure that body raises, for a test to look at further; a test failure, and
// nothing, when body returns. Any other exception passes on to the test.
template <class Failure, class Body>
std::optional<Failure> thrownBy(Body&& body) {
  try {
    body();
  } catch (const Failure& failure) {
    return failure;
  }
  ADD_FAILURE() << "returned without raising the failure expected";
  return std::nullopt;
}

}  // namespace bucketdesk::testing

// Expects statement to raise Failure with a what() that matcher accepts (a gmock
// matcher, or the whole text).
#define EXPECT_THROW_MESSAGE(statement, Failure, matcher)           \
  do {                                                              \
    try {                                                           \
      statement;                                                    \
      ADD_FAILURE() << "no " #Failure " from " #statement;          \
    } catch (const Failure& thrown_) {                              \
      EXPECT_THAT(std::string(thrown_.what()), matcher);            \
    }                                                               \
  } while (false)
