/*
 * Pins down the wire format of a frame and the rules for refusing one. A table of golden frames,
 * written out byte by byte, is checked in both directions, and its entries are then damaged one
 * rule at a time to see which verdict comes back. Seeded random data covers what fixed bytes
 * cannot: the checksum against a plain byte sum, and a round trip from encode_frame through
 * accept_frame. The helpers encode and accept adapt byte vectors to the pointer and size calls.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace nodra {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encode(std::uint16_t command, const Bytes& payload) {
    auto frame = encode_frame(command, payload.data(), payload.size());
    EXPECT_NE(frame, nullptr);
    return Bytes(frame.get(), frame.get() + payload.size() + FRAME_OVERHEAD);
}

bool accept(const Bytes& datagram, Frame& frame) {
    return accept_frame(datagram.data(), datagram.size(), frame);
}

struct GoldenFrame {
    const char* name;
    std::uint16_t command;
    Bytes payload;
    Bytes wire;
};

// The bytes are the start 0x11, command and length with the high byte first, payload, checksum and
// the end 0x03. For "three bytes", 0x12 to the last payload byte add up to 0x4F; the checksum 0xE3
// brings that to 0x132, whose low byte is 0x32. Other tests pick entries 0, 1 and 3 by index, so
// new entries belong at the end.
const GoldenFrame kGoldenFrames[] = {
    {"online check to 10.0.1.2", CMD_ONLINE_CHECK, {0x0A, 0x00, 0x01, 0x02},
     {0x11, 0x00, 0x02, 0x00, 0x04, 0x0A, 0x00, 0x01, 0x02, 0x1F, 0x03}},
    {"registration ack to 10.0.1.2", CMD_REG_ACK,
     {0x0A, 0x00, 0x01, 0x02, 0x01, 0x11, 0x22, 0x33, 0x44},
     {0x11, 0x00, 0x80, 0x00, 0x09, 0x0A, 0x00, 0x01, 0x02, 0x01, 0x11, 0x22, 0x33, 0x44, 0xF1,
      0x03}},
    {"empty payload", 0x1234, {}, {0x11, 0x12, 0x34, 0x00, 0x00, 0xEC, 0x03}},
    {"three bytes", 0x1234, {0x01, 0x02, 0x03},
     {0x11, 0x12, 0x34, 0x00, 0x03, 0x01, 0x02, 0x03, 0xE3, 0x03}},
    // Delimiter values inside the frame are not escaped and change nothing.
    {"delimiters inside", 0x1103, {0x03, 0x11, 0x11, 0x03},
     {0x11, 0x11, 0x03, 0x00, 0x04, 0x03, 0x11, 0x11, 0x03, 0xF2, 0x03}},
};

TEST(Frame, EncodesGoldenFrames) {
    for (const auto& golden : kGoldenFrames) {
        EXPECT_EQ(encode(golden.command, golden.payload), golden.wire) << golden.name;
    }
}

TEST(Frame, AcceptsGoldenFramesWithPayloadInPlace) {
    for (const auto& golden : kGoldenFrames) {
        Frame frame{};
        // Must stop the test on failure, because the lines below read through frame.payload.
        ASSERT_TRUE(accept(golden.wire, frame)) << golden.name;
        EXPECT_EQ(frame.command, golden.command) << golden.name;
        EXPECT_EQ(frame.length, golden.payload.size()) << golden.name;
        // Not a copy: the payload is the datagram's own bytes from offset 5, even when empty.
        EXPECT_EQ(frame.payload, golden.wire.data() + 5) << golden.name;
        EXPECT_EQ(Bytes(frame.payload, frame.payload + frame.length), golden.payload) << golden.name;
    }
}

TEST(Frame, BuildsMessagePayloads) {
    EXPECT_EQ(online_check_payload(0x0A000102), (std::array<std::uint8_t, 4>{0x0A, 0x00, 0x01, 0x02}));
    // The one-byte code comes before the 32-bit value.
    EXPECT_EQ(reg_ack_payload(0x0A000102, 0x11223344, 0x01),
              (std::array<std::uint8_t, 9>{0x0A, 0x00, 0x01, 0x02, 0x01, 0x11, 0x22, 0x33, 0x44}));
}

TEST(Frame, ReadsTheKnownMessagesBack) {
    Frame online{};
    ASSERT_TRUE(accept(kGoldenFrames[0].wire, online));
    EXPECT_EQ(read_online_check(online), 0x0A000102u);
    // The payload sizes differ as well as the commands, so either difference is enough for the
    // refusal.
    EXPECT_FALSE(read_reg_ack(online));

    Frame ack{};
    ASSERT_TRUE(accept(kGoldenFrames[1].wire, ack));
    const auto fields = read_reg_ack(ack);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->device, 0x0A000102u);
    EXPECT_EQ(fields->value, 0x11223344u);
    EXPECT_EQ(fields->code, 0x01);
    EXPECT_FALSE(read_online_check(ack));
}

TEST(Frame, KnownCommandWithWrongPayloadSizeIsNotRead) {
    // Ten bytes cover the longest length claimed below, so a reader that ignored the size would
    // fail the expectation and not run past the array.
    const std::uint8_t payload[10] = {};
    const Frame frames[] = {
        {CMD_ONLINE_CHECK, payload, 3, 0, 0},
        {CMD_ONLINE_CHECK, payload, 5, 0, 0},
        {CMD_REG_ACK, payload, 8, 0, 0},
        {CMD_REG_ACK, payload, 10, 0, 0},
    };
    // The sizes lie one below and one above the right ones: 3 and 5 around 4, 8 and 10 around 9.
    for (const Frame& frame : frames) {
        EXPECT_FALSE(read_online_check(frame)) << frame.command << " " << frame.length;
        EXPECT_FALSE(read_reg_ack(frame)) << frame.command << " " << frame.length;
    }
}

// Takes its own copy, so the golden frame passed in stays intact. An offset past the end throws
// from at().
Bytes with_byte(Bytes bytes, std::size_t offset, std::uint8_t value) {
    bytes.at(offset) = value;
    return bytes;
}

// A frame with a correct checksum for whatever length field it carries, so that only the
// length rule can reject it.
Bytes with_length_field(const Bytes& frame, std::uint16_t length) {
    Bytes changed = with_byte(with_byte(frame, 3, static_cast<std::uint8_t>(length >> 8)), 4,
                              static_cast<std::uint8_t>(length));
    // Covers command through payload: size minus 3 leaves out the start byte, the checksum and the
    // end byte. In a 10-byte frame that is offsets 1 to 7, with the result stored at offset 8.
    changed[changed.size() - 2] = frame_checksum(changed.data() + 1, changed.size() - 3);
    return changed;
}

TEST(Frame, RejectsEveryMalformedDatagramByTheFirstRuleItBreaks) {
    const Bytes good = kGoldenFrames[3].wire;  // 0x1234, payload 01 02 03
    const std::uint8_t checksum = good[good.size() - 2];
    struct Case {
        const char* name;
        Bytes datagram;
        Verdict verdict;
    };
    // Where a datagram breaks two rules, the expected verdict fixes their order: size, length
    // field, delimiters, checksum. A wrong start byte together with a wrong checksum must
    // therefore give kBadDelimiters. The trailing byte is 0x03, so the datagram still ends in a
    // valid end byte and only its length gives it away.
    const Case cases[] = {
        {"empty", {}, Verdict::kTooShort},
        {"one start byte", {0x11}, Verdict::kTooShort},
        {"six bytes of a valid prefix", Bytes(good.begin(), good.begin() + 6),
         Verdict::kTooShort},
        {"length field one more", with_length_field(good, 4), Verdict::kLengthMismatch},
        {"length field one less", with_length_field(good, 2), Verdict::kLengthMismatch},
        {"length field in the high byte", with_length_field(good, 0x0103),
         Verdict::kLengthMismatch},
        {"trailing byte after the frame", [&] { Bytes b = good; b.push_back(0x03); return b; }(),
         Verdict::kLengthMismatch},
        {"wrong start byte", with_byte(good, 0, 0x12), Verdict::kBadDelimiters},
        {"wrong end byte", with_byte(good, good.size() - 1, 0x04), Verdict::kBadDelimiters},
        {"wrong start and checksum", with_byte(with_byte(good, 0, 0x12), good.size() - 2, 0),
         Verdict::kBadDelimiters},
        {"checksum one more",
         with_byte(good, good.size() - 2, static_cast<std::uint8_t>(checksum + 1)),
         Verdict::kBadChecksum},
        {"checksum one less",
         with_byte(good, good.size() - 2, static_cast<std::uint8_t>(checksum - 1)),
         Verdict::kBadChecksum},
        {"payload byte changed", with_byte(good, 6, 0x12), Verdict::kBadChecksum},
        {"command byte changed", with_byte(good, 1, 0x13), Verdict::kBadChecksum},
    };
    for (const auto& c : cases) {
        Frame frame{};
        EXPECT_FALSE(accept(c.datagram, frame)) << c.name;
        // accept_frame only says no; check_frame names the rule, so a refusal for the wrong reason
        // fails here.
        EXPECT_EQ(check_frame(c.datagram.data(), c.datagram.size(), frame), c.verdict) << c.name;
    }
}

TEST(Frame, FrameWithWrongChecksumStillShowsWhatItCarries) {
    // The "three bytes" golden frame with its checksum raised from 0xE3 to 0xE4. The fields must
    // be filled in despite the verdict, with both the carried and the computed checksum.
    const Bytes wrong = {0x11, 0x12, 0x34, 0x00, 0x03, 0x01, 0x02, 0x03, 0xE4, 0x03};
    Frame frame{};
    ASSERT_EQ(check_frame(wrong.data(), wrong.size(), frame), Verdict::kBadChecksum);
    EXPECT_EQ(frame.command, 0x1234);
    EXPECT_EQ(Bytes(frame.payload, frame.payload + frame.length), (Bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(frame.checksum, 0xE4);
    EXPECT_EQ(frame.expected_checksum, 0xE3);
}

TEST(Frame, ShortDatagramIsRejectedWithoutReadingIt) {
    // A null pointer would crash on any read.
    Frame frame{};
    for (std::size_t size = 0; size < FRAME_OVERHEAD; ++size) {
        EXPECT_FALSE(accept_frame(nullptr, size, frame)) << size;
    }
}

TEST(Frame, ChecksummedBytesSumToTarget) {
    for (const auto& golden : kGoldenFrames) {
        // Leaves out the two delimiters but includes the checksum byte, which is what lifts the
        // sum to the target.
        const auto sum = std::accumulate(golden.wire.begin() + 1, golden.wire.end() - 1, 0u);
        EXPECT_EQ(sum % 256, CHECKSUM_TARGET) << golden.name;
    }
}

// Against a plain byte sum: lengths on both sides of every 16-byte step of the summing loop,
// every start alignment, and bytes of 0xFF so that the partial sums wrap many times.
TEST(Frame, ChecksumEqualsComplementedByteSumAtAnyLength) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(4093);
    Bytes noise(4200);
    for (auto& byte : noise) {
        byte = static_cast<std::uint8_t>(random());
    }
    const Bytes fills[] = {noise, Bytes(noise.size(), 0xFF)};
    for (const Bytes& bytes : fills) {
        for (std::size_t offset = 0; offset < 4; ++offset) {
            // Two long runs, then one that reaches exactly to the end of the buffer from this
            // offset.
            std::vector<std::size_t> counts = {4093, 4094, bytes.size() - offset};
            // Up to 70 passes the steps at 16, 32, 48 and 64 with lengths on either side, and
            // includes the empty run.
            for (std::size_t count = 0; count <= 70; ++count) {
                counts.push_back(count);
            }
            for (const std::size_t count : counts) {
                const auto* start = bytes.data() + offset;
                const auto sum = std::accumulate(start, start + count, 0u);
                // The unsigned subtraction may wrap, but the cast keeps the low byte, which stays
                // correct: a sum of 0x4F gives 0x32 - 0x4F, or 0xE3. An empty run gives the target
                // itself.
                const auto expected = static_cast<std::uint8_t>(CHECKSUM_TARGET - sum);
                ASSERT_EQ(frame_checksum(start, count), expected)
                    << "offset " << offset << ", " << count << " bytes";
            }
        }
    }
}

TEST(Frame, EveryEncodedFrameIsAcceptedUnchanged) {
    std::mt19937 random(20261222);
    // 255, 256 and 257 straddle the point where the length field starts to use its high byte; the
    // last entry is the longest payload allowed.
    const std::size_t lengths[] = {0, 1, 2, 4, 9, 255, 256, 257, 4089, 4090, MAX_PAYLOAD_SIZE};
    for (const std::size_t length : lengths) {
        for (int round = 0; round < 20; ++round) {
            Bytes payload(length);
            for (auto& byte : payload) {
                byte = static_cast<std::uint8_t>(random());
            }
            // Commands are drawn from the whole 16-bit range, so a frame must be accepted whether
            // or not its command is a known one.
            const auto command = static_cast<std::uint16_t>(random());
            const Bytes wire = encode(command, payload);
            Frame frame{};
            ASSERT_TRUE(accept(wire, frame)) << length;
            EXPECT_EQ(frame.command, command);
            EXPECT_EQ(Bytes(frame.payload, frame.payload + frame.length), payload);
        }
    }
}

TEST(Frame, RefusesPayloadAboveLengthField) {
    // One byte over the limit has to give null, not a frame with a shortened length.
    const Bytes payload(MAX_PAYLOAD_SIZE + 1);
    EXPECT_EQ(encode_frame(1, payload.data(), payload.size()), nullptr);
}

}  // namespace
}  // namespace nodra
