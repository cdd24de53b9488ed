#pragma once

// Reading the daemon's event log in end-to-end tests: one JSON object per line.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tolv::testing {

// The complete lines of the daemon's output, parsed; a line still being written is left out.
inline std::vector<nlohmann::json> Records(const std::string& out) {
  std::vector<nlohmann::json> records;
  std::size_t start = 0;
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    records.push_back(nlohmann::json::parse(out.substr(start, nl - start)));
  return records;
}

// The records with this message, in order.
inline std::vector<nlohmann::json> WithMsg(const std::vector<nlohmann::json>& records,
                                           const std::string& msg) {
  std::vector<nlohmann::json> out;
  for (const auto& r : records)
    if (r["msg"] == msg) out.push_back(r);
  return out;
}

// The records about this file (by its "file" attribute), in order.
inline std::vector<nlohmann::json> OfFile(const std::vector<nlohmann::json>& records,
                                          const std::string& file) {
  std::vector<nlohmann::json> out;
  for (const auto& r : records)
    if (r.value("file", "") == file) out.push_back(r);
  return out;
}

// Index of the first record with this message (and, when given, this file), or -1.
inline long IndexOf(const std::vector<nlohmann::json>& records, const std::string& msg,
                    const std::string& file = "") {
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i]["msg"] == msg && (file.empty() || records[i].value("file", "") == file))
      return static_cast<long>(i);
  return -1;
}

// A stripped record: message and attributes, no time.
inline nlohmann::json Bare(nlohmann::json r) {
  r.erase("time");
  return r;
}

}  // namespace tolv::testing
