/*
 * Pins down the configuration file format from both sides: which texts the decoder accepts or
 * refuses, and which bytes the encoder puts out. The decoding tests are tables whose rows go
 * through DecodeConfig, with the row's name or text attached to a failure. The encoder is held to
 * one literal, then fed back to the decoder to show that the two agree. The last test writes a
 * real file in a temporary directory and looks at its content and mode.
 */
#include "internal/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace tolv::internal {

// Stays outside the unnamed namespace because GoogleTest finds it by argument-dependent lookup in
// Config's own namespace.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{" << c.ApiKey << "|" << c.ApiUrl << "|" << c.PdfDir << "|" << c.JsonDir << "|" << c.QuarantineDir
      << "}";
}

namespace {

TEST(DecodeConfig, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    Config want;
  };
  // Some literals are split after a hex escape because a following letter such as b or e is itself
  // a hex digit and would be read as part of the escape.
  const Case cases[] = {
      {"keys in any letter case, extra members ignored",
       R"({"API_KEY":"k","Api_Url":"http://h","PDF_DIR":"/p","json_DIR":"/j","QUARANTINE_DIR":"/q",)"
       R"("extra":{"a":[1,true,null,{"api_key":5}]}})",
       {"k", "http://h", "/p", "/j", "/q"}},
      {"last occurrence counts in any mix of case",
       R"({"api_key":"a","Api_Key":"b","pdf_dir":"p"})",
       {"b", "", "p", "", ""}},
      {"a later null empties the field", R"({"api_key":"a","API_KEY":null})", {}},
      {"null and missing members are empty", R"({"api_url":null})", {}},
      {"top-level null is an empty object", " null ", {}},
      {"surrounding white space", " \t\r\n{}\n\n", {}},
      {"a member of a nested object is not a setting", R"({"x":{"api_key":"nested"},"y":["api_key"]})", {}},
      {"escapes and surrogate pairs",
       R"({"api_key":"\u0026\"\\\/\b\f\n\r\t\ud83d\ude00\u00e9"})",
       {"&\"\\/\b\f\n\r\t\xF0\x9F\x98\x80\xC3\xA9", "", "", "", ""}},
      {"invalid UTF-8 becomes U+FFFD per byte",
       "{\"api_key\":\"a\xFF\xC0\xAF"
       "b\"}",
       {"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
        "b",
        "", "", "", ""}},
      {"KELVIN SIGN and LONG S fold to k and s",
       "{\"api_\xE2\x84\xAA"
       "ey\":\"k\",\"j\xC5\xBFon_dir\":\"j\"}",
       {"k", "", "", "j", ""}},
      {"values are kept exactly, blanks included",
       R"({"pdf_dir":"  /srv//in/ "})",
       {"", "", "  /srv//in/ ", "", ""}},
  };
  for (const Case& c : cases) {
    auto got = DecodeConfig(c.text);
    // ASSERT leaves the test here, so the dereference below never meets an error result; a failed
    // decode also skips the remaining rows.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Messages name the key as the member table spells it, so API_URL is reported as api_url. A type
// error sticks: with api_key given as 1 and then "later", the string is stored but the first error
// is still returned.
TEST(DecodeConfig, TypeErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"api_key":12})", "api_key must be a string, not a number"},
      {R"({"API_URL":-1.5e3})", "api_url must be a string, not a number"},
      {R"({"pdf_dir":true})", "pdf_dir must be a string, not a boolean"},
      {R"({"json_dir":{}})", "json_dir must be a string, not an object"},
      {R"({"quarantine_dir":["a"]})", "quarantine_dir must be a string, not an array"},
      {R"({"api_key":1,"api_key":"later"})", "api_key must be a string, not a number"},
      {R"([])", "the configuration must be a JSON object, not an array"},
      {R"("text")", "the configuration must be a JSON object, not a string"},
      {R"(42)", "the configuration must be a JSON object, not a number"},
  };
  for (const auto& [text, want] : cases) {
    auto got = DecodeConfig(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), want) << text;
  }
}

TEST(DecodeConfig, SyntaxErrorsAreOneLineReaderMessages) {
  // The text with a leading NUL needs its explicit length of 12, since a plain literal would end
  // at that byte and become an empty text.
  const std::string cases[] = {
      "",
      "   \n  ",
      "{}x",
      "{} {}",
      R"({"api_key":"k",})",
      R"({"api_key":"k")",
      "{\"api_key\":\"line\nbreak\"}",
      "\xEF\xBB\xBF{}",
      std::string("\x00\x01\xFF\xFE garbage", 12),
      "{\"api_key\":1,",  // a syntax error is reported before the type error
      "{\"api_key\":\"" + std::string(100000, 'a') + "\n\"}",
      "{\"a\":" + std::string(100000, '[') + "}",
      "// comment\n{}",
      "{'api_key':'k'}",
      R"({"api_key":"\ud800"})",
  };
  for (const std::string& text : cases) {
    auto got = DecodeConfig(text);
    ASSERT_FALSE(got) << text.substr(0, 40);
    const std::string& msg = got.error().message();
    // Holds only if the exception id in square brackets was cut from the front.
    EXPECT_TRUE(msg.starts_with("parse error at line ")) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    EXPECT_EQ(msg.find('\r'), std::string::npos) << msg;
    // The row with 100000 letters needs the token limit: only the last 64 bytes or fewer are
    // echoed, after "...".
    EXPECT_LT(msg.size(), 400U) << msg;
  }
}

TEST(EncodeConfig, ExactLayoutAndEscaping) {
  Config c;
  c.ApiKey = "a\"b\\c\b\f\n\r\t\x01\x1f<>&\x7f\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80\xFFz";
  c.ApiUrl = "https://192.0.2.10:8443";
  c.PdfDir = "/srv/pdf";
  c.JsonDir = "/srv/json";
  const std::string want =
      "{\n"
      "  \"api_key\": "
      "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\\u003c\\u003e\\u0026\x7f\xC3\xA9\\u2028\\u2029"
      "\xF0\x9F\x98\x80\\ufffdz\",\n"
      "  \"api_url\": \"https://192.0.2.10:8443\",\n"
      "  \"pdf_dir\": \"/srv/pdf\",\n"
      "  \"json_dir\": \"/srv/json\",\n"
      "  \"quarantine_dir\": \"\"\n"
      "}";
  EXPECT_EQ(EncodeConfig(c), want);
}

// Every value here is valid UTF-8; a stray byte would come back as U+FFFD and not compare equal.
TEST(EncodeConfig, RoundTripsThroughTheReader) {
  Config c{"k&<>\"\\\n\xE2\x80\xA8", "http://h", " /p ", "/j\t", "/q"};
  auto back = DecodeConfig(EncodeConfig(c));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
  // Shows that the ampersand travelled as an escape, so the comparison above covered unescaping
  // too.
  EXPECT_NE(EncodeConfig(c).find("\\u0026"), std::string::npos);
}

TEST(WriteConfigFile, NewFileIsPrivateAndHoldsTheEncodedRecord) {
  testing::TempDir t;
  ::umask(022);
  const std::string p = (t / "cfg.json").string();
  Config c{"key", "http://h", "/p", "/j", ""};
  // The result is an optional error, so an empty one means success.
  ASSERT_FALSE(WriteConfigFile(p, c));
  EXPECT_EQ(testing::ReadFile(p), EncodeConfig(c));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits. With umask 022 nothing is taken from 0600, so the mode must
  // match exactly.
  EXPECT_EQ(st.st_mode & 07777, 0600U);
}

}  // namespace
}  // namespace tolv::internal
