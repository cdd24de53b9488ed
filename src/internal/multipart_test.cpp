/*
 * Checks the escaping against a table of inputs, and the form of new boundaries.
 */
#include "internal/multipart.h"

#include <gtest/gtest.h>

#include <regex>

namespace tolv::internal::multipart {
namespace {

TEST(MultipartEscapeQuoted, EscapesOnlyBackslashQuoteCrAndLf) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\rb\nc", "a%0Db%0Ac"},
      {"\\\"", "\\\\\\\""},
      {"%0D", "%0D"},
      {"b\xc3\xa9richt\x01\t\xff.pdf", "b\xc3\xa9richt\x01\t\xff.pdf"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeQuoted(in), want) << in;
}

TEST(MultipartNewBoundary, IsSixtyLowerCaseHexDigitsAndNewEachTime) {
  const auto a = NewBoundary();
  const auto b = NewBoundary();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{60}"))) << *a;
  // Both come from the same thread's pool, so this fails if a take does not move on past the 30
  // bytes before it.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tolv::internal::multipart
