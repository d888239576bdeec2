// The callback slot on its own: a replacement waits for the call still running, a function is
// never called with another one's context, and a callback may replace itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "session/callback_slot.h"
#include "support/udp_peer.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;

// Bounds for the waits below: far beyond any run, short of the suite's timeout.
constexpr auto kLimit = 30s;

template <typename Condition>
bool wait_until(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

void invoke(CallbackSlot& slot) {
    slot.Invoke([](const Callback& callback) {
        if (callback.with_context != nullptr) {
            callback.with_context(callback.context, nullptr);
        }
    });
}

struct Held {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
};

void holding(void* context, const nodra_frame*) {
    auto* held = static_cast<Held*>(context);
    held->inside = true;
    wait_until([&] { return held->release.load(); });
    held->finished = true;
}

void nothing(void*, const nodra_frame*) {}

TEST(CallbackSlot, ReplacingWaitsForTheCallStillRunningAndNotForLaterOnes) {
    Held held;
    CallbackSlot slot(Callback::of_context(holding, &held));
    std::thread worker([&] { invoke(slot); });
    ASSERT_TRUE(wait_until([&] { return held.inside.load(); }));

    std::atomic<bool> stored{false};
    std::atomic<bool> finished_when_waited{false};
    std::thread replacer([&] {
        slot.Store(Callback::of_context(nothing, nullptr));
        stored = true;
        slot.WaitForCallsInProgress();
        finished_when_waited = held.finished.load();
    });
    ASSERT_TRUE(wait_until([&] { return stored.load(); }));
    // The replacer is now waiting, or about to: the old call is still held.
    std::this_thread::sleep_for(20ms);
    held.release = true;
    replacer.join();
    worker.join();
    EXPECT_TRUE(finished_when_waited.load()) << "the wait returned while the old call ran";

    // No call in progress: the wait returns at once, and the new callback is the one loaded.
    slot.WaitForCallsInProgress();
    EXPECT_EQ(slot.Load().with_context, &nothing);
}

// Each function checks it got its own context; two writers alternate the pair while one thread
// invokes.
struct Tag {
    int id;
    std::atomic<int> calls{0};
    std::atomic<int> mismatches{0};
};

void tagged_a(void* context, const nodra_frame*);
void tagged_b(void* context, const nodra_frame*);

void check_tag(void* context, int expected) {
    auto* tag = static_cast<Tag*>(context);
    ++tag->calls;
    if (tag->id != expected) {
        ++tag->mismatches;
    }
}
void tagged_a(void* context, const nodra_frame*) { check_tag(context, 1); }
void tagged_b(void* context, const nodra_frame*) { check_tag(context, 2); }

TEST(CallbackSlot, FunctionAndContextAreReplacedAsOne) {
    Tag a{1};
    Tag b{2};
    CallbackSlot slot(Callback::of_context(tagged_a, &a));
    std::atomic<bool> writing{true};
    const auto calls = [&] { return a.calls.load() + b.calls.load(); };
    // At least 100,000 replacements each, and on until calls have run between them: on a loaded
    // machine the invoker may start only after a fixed number of rounds is over.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    auto writer = [&] {
        for (int i = 0; i < 20000000 && (i < 100000 || calls() < 1000) &&
                        std::chrono::steady_clock::now() < deadline;
             ++i) {
            slot.Store(i % 2 == 0 ? Callback::of_context(tagged_b, &b)
                                  : Callback::of_context(tagged_a, &a));
            slot.Store(Callback::of_plain(nullptr));
        }
    };
    std::thread invoker([&] {
        for (long i = 0; i < 2000000000L && writing.load(); ++i) {
            invoke(slot);
        }
    });
    std::thread first(writer);
    std::thread second(writer);
    first.join();
    second.join();
    writing = false;
    invoker.join();
    EXPECT_EQ(a.mismatches.load() + b.mismatches.load(), 0);
    EXPECT_GE(calls(), 1000) << "too few calls ran during the replacements";
}

struct SelfReplacing {
    CallbackSlot* slot = nullptr;
    int calls = 0;
    int replacement_calls = 0;
};

void replacement(void* context, const nodra_frame*) {
    ++static_cast<SelfReplacing*>(context)->replacement_calls;
}

void replacing_itself(void* context, const nodra_frame*) {
    auto* self = static_cast<SelfReplacing*>(context);
    ++self->calls;
    self->slot->Store(Callback::of_context(replacement, self));
    // The call in progress keeps the function and context it was given.
    EXPECT_EQ(self->slot->Load().with_context, &replacement);
}

TEST(CallbackSlot, ACallbackReplacesItselfFromTheNextCallOn) {
    SelfReplacing self;
    CallbackSlot slot(Callback::of_context(replacing_itself, &self));
    self.slot = &slot;
    invoke(slot);
    invoke(slot);
    invoke(slot);
    EXPECT_EQ(self.calls, 1);
    EXPECT_EQ(self.replacement_calls, 2);
}

}  // namespace
}  // namespace nodra::test
