#include "internal/config_file.h"

#include <array>
#include <nlohmann/json.hpp>

#include "platform/atomic_replace.h"
#include "platform/json_string.h"
#include "platform/utf8.h"

namespace tolv::internal {

namespace {

using Json = nlohmann::json;

struct Member {
  std::string_view key;
  std::string Config::*field;
};

// The members in their order in the file.
constexpr std::array<Member, 5> kMembers = {{
    {"api_key", &Config::ApiKey},
    {"api_url", &Config::ApiUrl},
    {"pdf_dir", &Config::PdfDir},
    {"json_dir", &Config::JsonDir},
    {"quarantine_dir", &Config::QuarantineDir},
}};

// Each byte that is not part of a well-formed UTF-8 sequence becomes U+FFFD, so the JSON reader (which
// rejects such bytes) sees a valid text and the value keeps a visible trace of the bad byte.
std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = platform::utf8::ValidSequenceLength(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The key with letter case folded: ASCII letters lowered, and the two non-ASCII letters whose simple
// case folding is an ASCII letter (KELVIN SIGN to k, LATIN SMALL LETTER LONG S to s).
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    if (key.substr(i).starts_with("\xE2\x84\xAA")) {
      out += 'k';
      i += 3;
    } else if (key.substr(i).starts_with("\xC5\xBF")) {
      out += 's';
      i += 2;
    } else {
      const char c = key[i++];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

const Member* memberForKey(std::string_view key) {
  const std::string folded = foldKey(key);
  for (const Member& m : kMembers)
    if (m.key == folded) return &m;
  return nullptr;
}

// Drops the exception id in front of the reader's message and bounds the echoed token, so the message
// stays one readable line even for a huge or multi-line bad value.
std::string oneLineParseMessage(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  std::string msg(what);
  static constexpr std::string_view kLastRead = "; last read: '";
  static constexpr std::size_t kMaxToken = 64;
  const std::size_t start = msg.find(kLastRead);
  if (start != std::string::npos) {
    const std::size_t tokenBegin = start + kLastRead.size();
    std::size_t tokenEnd = msg.find("'; expected ", tokenBegin);
    if (tokenEnd == std::string::npos) tokenEnd = msg.size() - 1;
    if (tokenEnd > tokenBegin + kMaxToken) {
      std::size_t cut = tokenEnd - kMaxToken;
      while (cut < tokenEnd && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) ++cut;
      msg.replace(tokenBegin, cut - tokenBegin, "...");
    }
  }
  for (char& c : msg)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return msg;
}

// Sees the members of the top-level object in document order, which a parsed tree would not keep.
class ConfigReader final : public nlohmann::json_sax<Json> {
 public:
  explicit ConfigReader(Config& cfg) : cfg_(cfg) {}

  // The first problem found: a syntax error wins over a type error, since the text was read to the end.
  std::optional<std::string> syntaxError;
  std::optional<std::string> typeError;

  bool null() override { return value(nullptr, ""); }
  bool boolean(bool) override { return value(nullptr, "a boolean"); }
  bool number_integer(number_integer_t) override { return value(nullptr, "a number"); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr, "a number"); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr, "a number"); }
  bool string(string_t& s) override { return value(&s, "a string"); }
  bool binary(binary_t&) override { return value(nullptr, "binary data"); }

  bool start_object(std::size_t) override { return open("an object"); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open("an array"); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ == 1) field_ = memberForKey(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntaxError = oneLineParseMessage(ex.what());
    return false;
  }

 private:
  // A scalar value; s is set for a string, kind names the value's type, "" for null.
  bool value(string_t* s, std::string_view kind) {
    if (depth_ == 0) {
      if (s != nullptr || !kind.empty()) notAnObject(kind);
      return true;
    }
    if (depth_ == 1 && field_ != nullptr) {
      if (s != nullptr)
        cfg_.*(field_->field) = std::move(*s);
      else if (kind.empty())
        (cfg_.*(field_->field)).clear();
      else
        wrongType(kind);
    }
    if (depth_ == 1) field_ = nullptr;
    return true;
  }

  bool open(std::string_view kind) {
    if (depth_ == 0 && kind != "an object") notAnObject(kind);
    if (depth_ == 1 && field_ != nullptr) wrongType(kind);
    if (depth_ == 1) field_ = nullptr;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  void wrongType(std::string_view kind) {
    if (!typeError) typeError = std::string(field_->key) + " must be a string, not " + std::string(kind);
  }

  void notAnObject(std::string_view kind) {
    if (!typeError) typeError = "the configuration must be a JSON object, not " + std::string(kind);
  }

  Config& cfg_;
  std::size_t depth_ = 0;
  const Member* field_ = nullptr;
};

}  // namespace

platform::Result<Config> DecodeConfig(std::string_view text) {
  // The reader would skip a byte order mark, but the file holds one JSON text and nothing else.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(platform::Error(
        "parse error at line 1, column 1: syntax error while parsing value - unexpected byte order mark"));
  Config cfg;
  ConfigReader reader(cfg);
  const std::string valid = replaceInvalidUtf8(text);
  Json::sax_parse(valid, &reader, nlohmann::detail::input_format_t::json, /*strict=*/true,
                  /*ignore_comments=*/false);
  if (reader.syntaxError) return std::unexpected(platform::Error(*reader.syntaxError));
  if (reader.typeError) return std::unexpected(platform::Error(*reader.typeError));
  return cfg;
}

std::string EncodeConfig(const Config& cfg) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    out += "  \"";
    out += kMembers[i].key;
    out += "\": ";
    platform::AppendJsonString(out, cfg.*(kMembers[i].field), platform::kConfigFileEscaping);
    out += i + 1 < kMembers.size() ? ",\n" : "\n";
  }
  out += '}';
  return out;
}

std::optional<platform::Error> WriteConfigFile(const std::string& path, const Config& cfg) {
  return platform::file::ReplaceFile(path, EncodeConfig(cfg), 0600);
}

}  // namespace tolv::internal
