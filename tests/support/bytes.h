#pragma once

// Bytes as the tests build, cut, read and show them. Plain C++ only, so that
// the test programs, the fuzzers, the Windows probe, the Wine host tests and
// the program run inside the qemu guest can all use it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "bridge/controller_frames.h"

namespace stickbridge::testing {

using Bytes = std::vector<std::uint8_t>;

// The most bytes one pass of the poll cycle reads.
inline constexpr std::size_t kReadCapacity = kReceiveCapacity;

// The controller's request frames as it expects them on the wire, written
// out here rather than taken from the program, so that a frame the program
// changed by mistake fails the tests.
inline const Bytes kExpectedStartFrame = {0x55, 0xAA, 0x55, 0xAA, 0x1E, 0x00, 0x01, 0x00, 0x00, 0x01, 0x01, 0x00,
                                          0x80, 0x00, 0x04, 0x04, 0x74, 0x94, 0x35, 0x00, 0xD8, 0xC0, 0x41, 0x00,
                                          0x30, 0xF6, 0x08, 0x00, 0x00, 0xF6, 0x69, 0x9C, 0x01, 0xE8};
inline const Bytes kExpectedPollFrame = {0x55, 0xAA, 0x55, 0xAA, 0x1E, 0x00, 0x01, 0x00, 0x00, 0x1C, 0x02, 0x00,
                                         0x80, 0x00, 0x06, 0x01, 0x28, 0x97, 0xAE, 0x03, 0x28, 0x36, 0xA4, 0x03,
                                         0x28, 0x36, 0xA4, 0x03, 0xAB, 0xA7, 0x30, 0x00, 0x03, 0x53};

// The bytes from..to (to excluded) of bytes.
inline Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// The parts one after the other.
inline Bytes Joined(std::initializer_list<Bytes> parts) {
  Bytes joined;
  for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// 0, 1, 2 ... for count bytes, wrapping after 0xFF.
inline Bytes EveryByteValue(std::size_t count) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// A 16-bit word as the controller puts it on the wire: low byte first.
inline void PutLittleEndian(Bytes& bytes, std::size_t offset, std::int16_t value) {
  const auto word = static_cast<std::uint16_t>(value);
  bytes[offset] = static_cast<std::uint8_t>(word & 0xFF);
  bytes[offset + 1] = static_cast<std::uint8_t>(word >> 8);
}
inline std::int16_t LittleEndianWord(const Bytes& bytes, std::size_t offset) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8));
}

// Any run of bytes as upper-case hex pairs with a space between them:
// "55 AA 1E".
template <typename ByteRange>
std::string Hex(const ByteRange& bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    char pair[4];
    std::snprintf(pair, sizeof pair, text.empty() ? "%02X" : " %02X", byte);
    text += pair;
  }
  return text;
}

}  // namespace stickbridge::testing
