/*
 * Checks the two pure text functions of the self-update, address building and digest parsing, on
 * fixed strings, without network or files.
 */
#include "internal/update.h"

#include <gtest/gtest.h>

namespace tolv::internal {
namespace {

TEST(UpdateUrl, AddressesTheGenericPackageStore) {
  EXPECT_EQ(UpdateUrl("https://registry.example", "v1.2.3", "amd64"),
            "https://registry.example/api/packages/xb-admin/generic/xb-operation-tolv-connect/v1.2.3/"
            "tolv-connect-amd64");
}

TEST(ParseSha256Digest, AcceptsWhatSha256sumWrites) {
  // Upper case must come back lowered: the update compares digests as plain strings.
  const std::string hex = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  const std::string lower = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  for (const std::string& content : {lower, lower + "\n", lower + "  tolv-connect-amd64\n",
                                     lower + " *tolv-connect-amd64\n", lower + "\ttolv-connect-amd64", hex}) {
    SCOPED_TRACE(content);
    auto r = ParseSha256Digest(content);
    // ASSERT, not EXPECT: reading the value or error of the wrong state below would be undefined.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, lower);
  }
}

TEST(ParseSha256Digest, RejectsMalformedDigests) {
  const std::string lower = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  // 63 digits plus a line break make 64 characters, so the length check passes and the hex check
  // rejects the break. With 65 digits, the last one stands where white space must.
  for (const std::string& content :
       {std::string(), std::string("\n"), lower.substr(0, 63), lower.substr(0, 63) + "\n", lower + "0",
        lower.substr(0, 63) + "g", " " + lower, std::string("<html>Not Found</html>")}) {
    SCOPED_TRACE(content);
    auto r = ParseSha256Digest(content);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "malformed SHA-256 digest");
  }
}

}  // namespace
}  // namespace tolv::internal
