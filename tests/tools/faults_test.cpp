// The fault injector of nodra device: each corruption breaks exactly the rule it names, the
// same seed gives the same faults, and what a fault holds back or removes is accounted for.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "faults.h"
#include "frame_text.h"
#include "protocol/frame.h"
#include "support/frames.h"

namespace nodra::tools {
namespace {

using test::frame_bytes;

// Feeds well-formed frames through a FaultInjector and checks three things for each: the bytes
// that come out, the faults reported for them, and the verdict that classify_datagram gives. The
// corruption and truncation tests set a fault to kCertain, so each frame shows it. The loss and
// seed tests work through sent_order, which numbers the frames by payload and turns a whole run
// into a list of numbers. Faults are drawn from a seed, so the loops see the same draws each time
// the tests run.
Verdict verdict_of(const Bytes& datagram) {
    Frame frame{};
    return classify_datagram(datagram.data(), datagram.size(), false, frame);
}

// A Chance counts millionths: 5% is 50,000, 0.25% is 2,500 and 0.0001% is 1. The percent sign is
// optional. Values above 100, signs, exponents and a second percent sign give no value at all
// rather than a clamped one.
TEST(Faults, ReadsPercentages) {
    const struct {
        const char* text;
        std::optional<Chance> chance;
    } cases[] = {
        {"5%", 50000}, {"5", 50000},      {"0.25%", 2500}, {"100%", kCertain}, {"0", 0},
        {"101", {}},   {"-1", {}},        {"", {}},        {"%", {}},          {"1e2", {}},
        {"5%%", {}},   {"0.0001%", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_percent(c.text), c.chance) << c.text;
    }
    EXPECT_EQ(percent_text(2500), "0.25%");
    EXPECT_EQ(percent_text(kCertain), "100%");
}

TEST(Faults, EachCorruptionBreaksTheRuleItNames) {
    FaultOptions options;
    options.corrupt = kCertain;
    FaultInjector injector(options, 0);
    const Bytes frame = frame_bytes(0x1234, {1, 2, 3});
    std::map<Fault, Verdict> seen;
    // The kind of corruption varies from frame to frame; 200 rounds give all four kinds the chance
    // to turn up, which the comparison with the full map after the loop demands.
    for (int i = 0; i < 200; ++i) {
        std::vector<Fault> faults;
        const auto out = injector.apply(frame, faults);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(faults.size(), 1u);
        // A bad length changes the length field, not the number of bytes, so the size stays the
        // same for all four kinds.
        EXPECT_EQ(out[0].bytes.size(), frame.size());
        const Verdict verdict = verdict_of(out[0].bytes);
        // emplace leaves an existing entry alone, so `at` points to the first verdict seen for
        // this kind of fault, and each later one is held against it.
        const auto [at, fresh] = seen.emplace(faults[0], verdict);
        EXPECT_EQ(at->second, verdict) << fault_text(faults[0]) << " broke another rule";
    }
    const std::map<Fault, Verdict> expected = {
        {Fault::kBadChecksum, Verdict::kBadChecksum},
        {Fault::kBadLength, Verdict::kLengthMismatch},
        {Fault::kBadStart, Verdict::kBadDelimiters},
        {Fault::kBadEnd, Verdict::kBadDelimiters},
    };
    EXPECT_EQ(seen, expected);
}

TEST(Faults, TruncationLeavesSomeButNeverAllOfTheFrame) {
    FaultOptions options;
    options.truncate = kCertain;
    FaultInjector injector(options, 0);
    const Bytes frame = frame_bytes(0x0101, {0x0A, 0x0B});
    // The frame has 9 bytes, so a cut leaves 1 to 8. Up to 6 is less than the smallest frame; 7 or
    // 8 would hold an empty frame but contradict the length field's 2. The end byte is gone too,
    // yet the length has to be the rule reported.
    for (int i = 0; i < 100; ++i) {
        std::vector<Fault> faults;
        const auto out = injector.apply(frame, faults);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(faults, std::vector<Fault>{Fault::kTruncated});
        EXPECT_GE(out[0].bytes.size(), 1u);
        EXPECT_LT(out[0].bytes.size(), frame.size());
        EXPECT_TRUE(std::equal(out[0].bytes.begin(), out[0].bytes.end(), frame.begin()));
        const Verdict verdict = verdict_of(out[0].bytes);
        EXPECT_TRUE(verdict == Verdict::kTooShort || verdict == Verdict::kLengthMismatch);
    }
}

// The frames that go out for frames 1..count, by the number each carries in its payload;
// `held_at_end` says whether the last frame out was still held back when the frames ran out.
std::vector<int> sent_order(const FaultOptions& options, int count, std::vector<Fault>& faults,
                            bool* held_at_end = nullptr) {
    FaultInjector injector(options, 3);
    std::vector<int> order;
    auto take = [&order](const std::vector<Outgoing>& out) {
        // Start byte, two command bytes and two length bytes come first, so the payload is at
        // index 5: the overhead of 7 less the checksum and end byte behind it.
        constexpr std::size_t kNumberAt = FRAME_OVERHEAD - 2;  // the payload's one byte
        for (const Outgoing& datagram : out) {
            // A frame cut before its payload no longer says which it was.
            order.push_back(datagram.bytes.size() > kNumberAt ? datagram.bytes[kNumberAt] : -1);
        }
    };
    for (int i = 1; i <= count; ++i) {
        // The number travels in one byte, so a count above 255 would wrap. The same `faults` goes
        // into each call and gathers the faults of the whole run.
        take(injector.apply(frame_bytes(0x1234, {static_cast<std::uint8_t>(i)}), faults));
    }
    // Must follow the last apply: a frame held back for reordering goes out behind its successor,
    // and the last one has none.
    const auto released = injector.release();
    if (held_at_end != nullptr) {
        *held_at_end = !released.empty();
    }
    take(released);
    return order;
}

TEST(Faults, LossDuplicatesAndReorderingAccountForEveryFrame) {
    FaultOptions options;
    options.loss = 200000;
    options.duplicate = 200000;
    options.reorder = 200000;
    options.seed = 42;
    std::vector<Fault> faults;
    bool held_at_end = false;
    const std::vector<int> order = sent_order(options, 100, faults, &held_at_end);
    const auto count = [&faults](Fault kind) {
        return static_cast<std::size_t>(std::count(faults.begin(), faults.end(), kind));
    };
    // Without at least one fault of each kind, the sums below would hold without testing anything.
    ASSERT_GT(count(Fault::kLost), 0u);
    ASSERT_GT(count(Fault::kDuplicated), 0u);
    ASSERT_GT(count(Fault::kReordered), 0u);
    // With 20 lost and 18 duplicated, for example, 98 datagrams go out.
    EXPECT_EQ(order.size(), 100 - count(Fault::kLost) + count(Fault::kDuplicated));
    // Every frame not lost goes out; a reordered one right behind the frame after it.
    std::set<int> distinct(order.begin(), order.end());
    EXPECT_EQ(distinct.size(), 100 - count(Fault::kLost));
    std::size_t out_of_order = 0;
    for (std::size_t i = 1; i < order.size(); ++i) {
        // Frames 1 3 2 4 contain one step down, so each swap counts once. The two copies of a
        // duplicate are equal and add nothing.
        out_of_order += order[i] < order[i - 1] ? 1 : 0;
    }
    // The frame still held at the end has none behind it to swap with.
    EXPECT_EQ(out_of_order + (held_at_end ? 1 : 0), count(Fault::kReordered));
}

TEST(Faults, TheSameSeedGivesTheSameFaultsAndAnotherSeedOthers) {
    FaultOptions options;
    options.loss = 100000;
    options.corrupt = 100000;
    options.truncate = 100000;
    options.duplicate = 100000;
    options.reorder = 100000;
    options.jitter = std::chrono::milliseconds(5);
    options.seed = 7;
    std::vector<Fault> first;
    std::vector<Fault> again;
    const std::vector<int> first_order = sent_order(options, 200, first);
    // sent_order builds a new injector each time, so equal results can come only from equal
    // options and seed.
    EXPECT_EQ(sent_order(options, 200, again), first_order);
    EXPECT_EQ(again, first);
    options.seed = 8;
    std::vector<Fault> other;
    sent_order(options, 200, other);
    EXPECT_NE(other, first);
}

TEST(Faults, DelayAndJitterStayWithinTheirBounds) {
    FaultOptions options;
    options.delay = std::chrono::milliseconds(50);
    options.jitter = std::chrono::milliseconds(20);
    FaultInjector injector(options, 0);
    std::set<std::int64_t> delays;
    for (int i = 0; i < 200; ++i) {
        std::vector<Fault> faults;
        const auto out = injector.apply(frame_bytes(1, {}), faults);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(faults, std::vector<Fault>{Fault::kDelayed});
        // Delays count in microseconds: 50 ms give or take 20 ms is 30,000 to 70,000.
        EXPECT_GE(out[0].delay.count(), 30000);
        EXPECT_LE(out[0].delay.count(), 70000);
        delays.insert(out[0].delay.count());
    }
    // Whole milliseconds from 30 to 70 would give only 41 values, so more than 100 also shows that
    // jitter is finer than that.
    EXPECT_GT(delays.size(), 100u) << "the jitter varies the delay";
}

}  // namespace
}  // namespace nodra::tools
