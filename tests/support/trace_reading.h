#pragma once

// A trace of a run (--trace) read back into its passes, and bytes written
// as a trace writes them. Plain C++ only, so that the Wine host tests read
// the traces of stickbridge.exe too.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace stickbridge::testing {

// One line of a trace, as the fields it gives.
struct TracedPass {
  std::uint64_t pass = 0;
  std::int64_t t = 0;
  bool lateRead = false;
  std::int64_t lateAt = 0;
  Bytes late;
  std::int64_t sentAt = 0;
  Bytes sent;
  std::int64_t gotAt = 0;
  Bytes got;
  std::string did;
  // What the late read and the poll's reply fed; empty when they fed nothing.
  std::string lateValues;
  std::string values;
};

inline Bytes BytesFromHex(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// "+US:HEX" into its time and bytes.
inline void ReadTimedBytes(const std::string& value, std::int64_t& at, Bytes& bytes) {
  const std::size_t colon = value.find(':');
  at = std::stoll(value.substr(1, colon - 1));
  bytes = BytesFromHex(value.substr(colon + 1));
}

inline TracedPass ReadTracedPass(const std::string& line) {
  TracedPass pass;
  std::istringstream fields(line);
  for (std::string field; fields >> field;) {
    const std::size_t equals = field.find('=');
    const std::string name = field.substr(0, equals);
    const std::string value = field.substr(equals + 1);
    if (name == "pass") pass.pass = std::stoull(value);
    if (name == "t") pass.t = std::stoll(value);
    if (name == "late") ReadTimedBytes(value, pass.lateAt, pass.late), pass.lateRead = true;
    if (name == "sent") ReadTimedBytes(value, pass.sentAt, pass.sent);
    if (name == "got") ReadTimedBytes(value, pass.gotAt, pass.got);
    if (name == "did") pass.did = value;
    if (name == "late-values") pass.lateValues = value;
    if (name == "values") pass.values = value;
  }
  return pass;
}

// The passes of a trace's text; its comment lines ('#') are left out.
inline std::vector<TracedPass> ReadTrace(const std::string& text) {
  std::vector<TracedPass> passes;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') passes.push_back(ReadTracedPass(line));
  }
  return passes;
}

// Bytes as a trace writes them: lower-case hex pairs, nothing between.
inline std::string TraceHex(const Bytes& bytes) {
  std::string hex;
  char digits[3];
  for (const std::uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    hex += digits;
  }
  return hex;
}

}  // namespace stickbridge::testing
