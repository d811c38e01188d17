/*
 * Pins the two request frames byte for byte, then checks which reads count as a reply and how a
 * reply turns into channel values. DecodeReply receives a pointer without a length, so a caller
 * has to establish with IsWholeReply that a full reply is there before decoding it.
 */
#include "bridge/controller_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace stickbridge {
namespace {

using testing::Hex;

TEST(RequestFrames, GoOutAsTheControllerExpectsThem) {
  EXPECT_EQ(Hex(StartFrame),
            "55 AA 55 AA 1E 00 01 00 00 01 01 00 80 00 04 04 74 94 35 00 D8 C0 41 00 30 F6 08 00 00 F6 69 9C 01 E8");
  EXPECT_EQ(Hex(PollFrame),
            "55 AA 55 AA 1E 00 01 00 00 1C 02 00 80 00 06 01 28 97 AE 03 28 36 A4 03 28 36 A4 03 AB A7 30 00 03 53");
}

// One read as the caller sees it: how many bytes came, the first of them, and the expected
// verdict.
struct AcceptanceCase {
  std::size_t count;
  std::uint8_t firstByte;
  bool accepted;
};

class ReplyAcceptance : public ::testing::TestWithParam<AcceptanceCase> {};

TEST_P(ReplyAcceptance, OnlyOneWholeReplyIsAccepted) {
  // The buffer is longer than the largest count tested, 256, so each count stays within real
  // memory. The remaining bytes are the same in all cases, leaving count and first byte as the
  // only things that vary.
  std::vector<std::uint8_t> bytes(300, 0x55);
  bytes[0] = GetParam().firstByte;
  EXPECT_EQ(IsWholeReply(bytes.data(), GetParam().count), GetParam().accepted);
}

// Only 76 bytes pass: one less, one more and two replies run together (152) are all refused. Among
// the wrong first bytes, 0x54 and 0xD5 each differ from 0x55 in a single bit, lowest and highest,
// so the whole byte has to be compared.
INSTANTIATE_TEST_SUITE_P(Reads, ReplyAcceptance,
                         ::testing::Values(AcceptanceCase{76, 0x55, true}, AcceptanceCase{75, 0x55, false},
                                           AcceptanceCase{77, 0x55, false}, AcceptanceCase{152, 0x55, false},
                                           AcceptanceCase{0, 0x55, false}, AcceptanceCase{1, 0x55, false},
                                           AcceptanceCase{256, 0x55, false}, AcceptanceCase{76, 0x00, false},
                                           AcceptanceCase{76, 0x54, false}, AcceptanceCase{76, 0xAA, false},
                                           AcceptanceCase{76, 0xD5, false}));

struct DecodeCase {
  std::uint8_t low;
  std::uint8_t high;
  std::int32_t value;
};

class ChannelDecoding : public ::testing::TestWithParam<DecodeCase> {};

// Each channel sits at its own offset; filling the other channels with
// different bytes shows that none is read from its neighbour's place.
TEST_P(ChannelDecoding, EachChannelIsSignedLittleEndianAtItsOffset) {
  const std::size_t offsets[] = {ControllerReply::kLHori, ControllerReply::kLVert, ControllerReply::kRHori,
                                 ControllerReply::kRVert, ControllerReply::kSwitchValue};
  for (const std::size_t offset : offsets) {
    // The filler 0x77 makes each untouched channel read 0x7777, a value no case uses, so a channel
    // that took a byte from the wrong place would show.
    std::vector<std::uint8_t> reply(ControllerReply::kSize, 0x77);
    reply[0] = 0x55;
    reply[offset] = GetParam().low;
    reply[offset + 1] = GetParam().high;

    const ChannelValues channels = DecodeReply(reply.data());

    const std::int32_t neighbour = 0x7777;
    auto expected = [&](std::size_t at) { return at == offset ? GetParam().value : neighbour; };
    // Offsets are written as plain numbers here, apart from the constants used above, so a changed
    // constant fails the test. With offset 43, for example, lHori must hold the case's value and
    // the other four 0x7777.
    EXPECT_EQ(channels.lHori, expected(43)) << "offset " << offset;
    EXPECT_EQ(channels.lVert, expected(39)) << "offset " << offset;
    EXPECT_EQ(channels.rHori, expected(31)) << "offset " << offset;
    EXPECT_EQ(channels.rVert, expected(35)) << "offset " << offset;
    EXPECT_EQ(channels.switchValue, expected(51)) << "offset " << offset;
  }
}

// The low byte comes first: 0x18, 0xFC is 0xFC18, or 64536, and as a signed 16-bit number 64536 -
// 65536 = -1000. The pairs 1, 0 and 0, 1 give 1 and 256, which fixes the byte order, and the
// extremes check the sign extension to 32 bits.
INSTANTIATE_TEST_SUITE_P(Values, ChannelDecoding,
                         ::testing::Values(DecodeCase{0x00, 0x00, 0}, DecodeCase{0xFF, 0xFF, -1},
                                           DecodeCase{0x18, 0xFC, -1000}, DecodeCase{0xE8, 0x03, 1000},
                                           DecodeCase{0x0C, 0x03, 780}, DecodeCase{0xF4, 0xFC, -780},
                                           DecodeCase{0x00, 0x80, -32768}, DecodeCase{0xFF, 0x7F, 32767},
                                           DecodeCase{0x01, 0x00, 1}, DecodeCase{0x00, 0x01, 256}));

}  // namespace
}  // namespace stickbridge
