// The callback slot on its own: a function is never called with another one's context, and a
// callback may replace itself. (Waiting for a call still running is the session's: see the C
// interface's tests.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "session/callback_slot.h"
#include "support/udp_peer.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;

// Bound for the writers below: far beyond any run, short of the suite's timeout.
constexpr auto kLimit = 30s;

void invoke(CallbackSlot& slot) {
    const Callback callback = slot.Load();
    if (callback.with_context != nullptr) {
        callback.with_context(callback.context, nullptr);
    }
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
