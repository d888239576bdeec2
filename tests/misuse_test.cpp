// Misuse the interfaces allow, as random walks checked against a model. Through the class: sends
// before any session, OpenSocket on a handle that already has one (on the same port, another, or
// failing), copies and moves assigned over each other and destroyed in any order, the callback
// replaced or removed at any time, and, from inside the callback, the handle destroyed, opened
// again, its callback replaced and its sends. Through the C interface: sessions created, opened,
// closed and destroyed in any order, and closed, destroyed, opened and sent through from inside
// their own callbacks. The model predicts every result and the counters; a session closed too
// early or too late, a send through the wrong session, or a record released twice (under the
// sanitizers) fails.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <nodra/nodra.h>
#include "support/handles.h"
#include "support/recorders.h"
#include "support/udp_peer.h"

namespace nodra::test {
namespace {

using namespace std::chrono_literals;

constexpr int kSlots = 4;
// One more than the handles can hold open at once, so a free one is always there.
constexpr int kDevices = kSlots + 1;
constexpr std::uint16_t kDelivered = 0x0E00;
constexpr std::uint16_t kAnyCommand = 0x0E01;
const Bytes kAnyPayload = {0x11, 0x03};

// What the handles should be: which record each slot's handle uses, and for each record the
// device its session was opened for, whether the recording callback is installed, and what its
// counters should say.
class Model {
public:
    struct Record {
        int device = -1;  // -1: no session
        // A session closed from inside its callback still holds this device's port until the
        // callback has returned; only its own record's next open waits for that.
        int closing = -1;
        bool callback = false;
        int handles = 1;
        bool counted = true;  // false after a failed open: no counts are promised then
        std::uint64_t frames = 0;
        std::uint64_t sent = 0;
    };

    bool has_handle(int slot) const { return slot_[slot] >= 0; }
    Record& record_of(int slot) { return records_[static_cast<std::size_t>(slot_[slot])]; }
    bool shares_record(int slot, int other) const { return slot_[slot] == slot_[other]; }

    void create(int slot) {
        records_.push_back(Record{});
        slot_[slot] = static_cast<int>(records_.size()) - 1;
    }
    // The record's last handle gone closes its session.
    bool destroy(int slot) {
        Record& record = record_of(slot);
        const bool last = --record.handles == 0;
        if (last) {
            record.device = -1;
            record.closing = -1;
        }
        slot_[slot] = -1;
        return last;
    }
    void copy(int to, int from) {
        ++record_of(from).handles;
        slot_[to] = slot_[from];
    }
    void assign(int to, int from) {
        if (slot_[to] != slot_[from]) {
            destroy(to);
            copy(to, from);
        }
    }
    // The target takes the source's record; the source is left a new handle.
    void move(int to, int from) {
        if (has_handle(to)) {
            destroy(to);
        }
        slot_[to] = slot_[from];
        create(from);
    }
    void opened(int slot, int device) {
        Record& record = record_of(slot);
        record.device = device;
        record.closing = -1;
        record.counted = true;
        record.frames = 0;
        record.sent = 0;
    }
    void failed_open(int slot) {
        Record& record = record_of(slot);
        record.device = -1;
        record.closing = -1;
        record.counted = false;
    }

    int open_sessions() const {
        int open = 0;
        for (const Record& record : records_) {
            open += record.handles > 0 && record.device >= 0 ? 1 : 0;
        }
        return open;
    }
    // A device whose port no record but `slot`'s own holds.
    int free_device(int slot, std::mt19937& random) const {
        std::vector<int> free;
        for (int device = 0; device < kDevices; ++device) {
            bool taken = false;
            for (std::size_t r = 0; r < records_.size(); ++r) {
                const Record& record = records_[r];
                taken = taken || (record.handles > 0 && static_cast<int>(r) != slot_[slot] &&
                                  (record.device == device || record.closing == device));
            }
            if (!taken) {
                free.push_back(device);
            }
        }
        return free[random() % free.size()];
    }

private:
    std::vector<Record> records_;
    std::array<int, kSlots> slot_{-1, -1, -1, -1};
};

// Something to do on the worker, from inside the callback of the next frame a session gets.
struct InCallback {
    std::function<void()> body;
    std::atomic<bool> ran{false};
    std::atomic<bool> done{false};
};

void run_in_callback(void* context, const nodra_frame*) {
    auto* action = static_cast<InCallback*>(context);
    if (!action->ran.exchange(true)) {
        action->body();
        action->done = true;
    }
}

// The walk itself: steps drawn at random until one applies, the model checked after each, then
// whatever is left destroyed in a random order. Every kind of step must have been taken several
// times (a walk cut short by a failure says nothing).
class Misuse : public ::testing::Test {
protected:
    void SetUp() override {
        callback_log<0>().clear();
        for (auto& device : devices_) {
            // A device port that is free on the host address too.
            device = device_with_host(
                kDeviceIP, [](std::uint16_t port) { return UdpPeer(kHostIP, port).ok(); });
            ASSERT_TRUE(device);
        }
        base_threads_ = thread_count();
    }

    // run(step, slot, other, number): runs `step` on the handles and the model alike; false when
    // it does not apply now. weights: how often each kind of step is drawn. destroy: the step
    // that destroys a slot's handle.
    using Runner = std::function<bool(int step, int slot, int other, int number)>;
    void walk(const std::vector<int>& weights, int destroy, const Runner& run);
    void expect_agreement(int number);

    // Installs an action as the callback through `install`, sends the session a frame from
    // `device` and waits until the action has run; false when it never did.
    bool run_inside(const std::function<void(InCallback*)>& install, int device,
                    std::function<void()> body, int number);
    // Waits until the port of `device` can be bound again: its session has ended.
    void expect_port_free(int device, int number);
    // The device got exactly `frame` from the host.
    void expect_received(int device, const Bytes& frame, int number);
    // A send through slot's open session: counted, and the frame (the online check, or
    // kAnyCommand's) arrived at its device.
    void expect_sent(int slot, bool any_command, int number);
    // Sends a numbered frame to slot's open session and waits until the recording callback has
    // it; `last_payload` gives the payload that callback logged last.
    void expect_delivered(int slot, const std::function<Bytes()>& last_payload, int number);
    void expect_counts(const nodra_stats& got, const Model::Record& record, int number);

    std::mt19937 random_{20261222};
    std::array<std::unique_ptr<UdpPeer>, kDevices> devices_;
    std::deque<InCallback> actions_;  // outlive every session that may still hold one
    Model model_;
    int base_threads_ = 0;
    // Which slots hold a handle or session, for expect_agreement.
    std::function<bool(int)> slot_filled_;
};

void Misuse::walk(const std::vector<int>& weights, int destroy, const Runner& run) {
    constexpr int kWalk = 500;
    const int kinds = static_cast<int>(weights.size());
    std::vector<int> draws;
    for (int step = 0; step < kinds; ++step) {
        draws.insert(draws.end(), static_cast<std::size_t>(weights[static_cast<std::size_t>(step)]), step);
    }
    std::vector<int> taken(static_cast<std::size_t>(kinds));
    for (int number = 0; number < kWalk; ++number) {
        // Draw until a step applies; creating always does on an empty slot.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int step = draws[random_() % draws.size()];
            const int slot = static_cast<int>(random_() % kSlots);
            const int other = static_cast<int>(random_() % kSlots);
            if (run(step, slot, other, number)) {
                ++taken[static_cast<std::size_t>(step)];
                break;
            }
        }
        expect_agreement(number);
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    for (int left = kSlots; left > 0; --left) {
        const int slot = static_cast<int>(random_() % kSlots);
        for (int i = 0; i < kSlots; ++i) {
            const int candidate = (slot + i) % kSlots;
            if (model_.has_handle(candidate)) {
                run(destroy, candidate, candidate, kWalk);
                expect_agreement(kWalk);
                break;
            }
        }
    }
    EXPECT_EQ(settled_thread_count(base_threads_), base_threads_);
    for (const auto& device : devices_) {
        EXPECT_FALSE(device->receive(50ms)) << "a datagram nobody sent";
    }
    for (int step = 0; !::testing::Test::HasFailure() && step < kinds; ++step) {
        EXPECT_GE(taken[static_cast<std::size_t>(step)], 5) << "step kind " << step;
    }
}

void Misuse::expect_agreement(int number) {
    const int expected = base_threads_ + model_.open_sessions();
    EXPECT_EQ(settled_thread_count(expected), expected) << "step " << number;
    for (int slot = 0; slot < kSlots; ++slot) {
        EXPECT_EQ(slot_filled_(slot), model_.has_handle(slot)) << "step " << number;
    }
}

bool Misuse::run_inside(const std::function<void(InCallback*)>& install, int device,
                        std::function<void()> body, int number) {
    InCallback& action = actions_.emplace_back();
    action.body = std::move(body);
    install(&action);
    const UdpPeer& peer = *devices_[device];
    EXPECT_TRUE(peer.send_to(kHostIP, peer.port(), numbered_frame(kDelivered, 0)));
    const bool done = eventually([&] { return action.done.load(); });
    EXPECT_TRUE(done) << "step " << number << ": the callback never ran the call";
    return done;
}

void Misuse::expect_port_free(int device, int number) {
    EXPECT_TRUE(eventually([&] { return UdpPeer(kHostIP, devices_[device]->port()).ok(); }))
        << "step " << number << ": the session on device " << device << " never ended";
}

void Misuse::expect_received(int device, const Bytes& frame, int number) {
    const auto got = devices_[device]->receive(2s);
    EXPECT_TRUE(got && got->bytes == frame)
        << "step " << number << ": not sent through the session of device " << device;
}

void Misuse::expect_sent(int slot, bool any_command, int number) {
    Model::Record& record = model_.record_of(slot);
    ++record.sent;
    expect_received(record.device,
                    any_command ? frame_bytes(kAnyCommand, kAnyPayload)
                                : numbered_frame(CMD_ONLINE_CHECK, kDeviceIP),
                    number);
}

void Misuse::expect_delivered(int slot, const std::function<Bytes()>& last_payload, int number) {
    Model::Record& record = model_.record_of(slot);
    const UdpPeer& device = *devices_[record.device];
    const auto tag = static_cast<std::uint32_t>(number);
    EXPECT_TRUE(device.send_to(kHostIP, device.port(), numbered_frame(kDelivered, tag)));
    EXPECT_TRUE(eventually([&] { return last_payload() == numbered_payload(tag); }))
        << "step " << number << ": frame not delivered";
    ++record.frames;
}

template <typename Entries>
Bytes last_payload_of(const Entries& entries) {
    return entries.empty() ? Bytes{} : entries.back().payload;
}

void Misuse::expect_counts(const nodra_stats& got, const Model::Record& record, int number) {
    if (!record.counted) {
        return;
    }
    EXPECT_EQ(got.frames, record.frames) << "step " << number;
    EXPECT_EQ(got.datagrams, record.frames) << "step " << number;
    EXPECT_EQ(got.sent, record.sent) << "step " << number;
    EXPECT_EQ(got.send_failures, 0u) << "step " << number;
}

// ---- Through the class ------------------------------------------------------------------------

enum class Step {
    kCreate,
    kCopy,
    kMoveConstruct,
    kDestroy,
    kAssign,
    kMoveAssign,
    kOpen,
    kOpenFails,
    kSetCallback,
    kClearCallback,
    kSend,
    kSendFrame,
    kStats,
    kDeliver,
    kDestroyInside,
    kOpenInside,
    kCallbackInside,
    kSendInside,
    kSteps
};

class ClassMisuse : public Misuse {
protected:
    void SetUp() override {
        Misuse::SetUp();
        slot_filled_ = [this](int slot) { return handles_[slot].has_value(); };
    }
    bool run(Step step, int slot, int other, int number);
    // Runs body inside the callback of slot's session; then, still inside, puts back the
    // callback the model has for it unless `restore` is false.
    bool run_inside(int slot, std::function<void()> body, int number, bool restore = true);

    std::array<std::optional<CNodraInterface>, kSlots> handles_;
};

bool ClassMisuse::run_inside(int slot, std::function<void()> body, int number, bool restore) {
    Model::Record& record = model_.record_of(slot);
    ++record.frames;
    const FrameCallBack previous = record.callback ? recording_callback<0> : nullptr;
    auto then_restore = [this, slot, previous, restore, body = std::move(body)] {
        body();
        if (restore && handles_[slot]) {
            handles_[slot]->SetCallBackFn(previous);
        }
    };
    const int device = record.device;
    return Misuse::run_inside(
        [&](InCallback* action) { handles_[slot]->SetCallBackFnEx(run_in_callback, action); },
        device, std::move(then_restore), number);
}

bool ClassMisuse::run(Step step, int slot, int other, int number) {
    const bool has = model_.has_handle(slot);
    const bool other_has = model_.has_handle(other);
    const bool open = has && model_.record_of(slot).device >= 0;
    switch (step) {
        case Step::kCreate:
            if (has) {
                return false;
            }
            handles_[slot].emplace();
            model_.create(slot);
            return true;
        case Step::kCopy:
            if (has || !other_has) {
                return false;
            }
            handles_[slot].emplace(*handles_[other]);
            model_.copy(slot, other);
            return true;
        case Step::kMoveConstruct:
            if (has || !other_has) {
                return false;
            }
            handles_[slot].emplace(std::move(*handles_[other]));
            model_.move(slot, other);
            return true;
        case Step::kDestroy:
            if (!has) {
                return false;
            }
            handles_[slot].reset();
            model_.destroy(slot);
            return true;
        case Step::kAssign:  // self-assignment included
            if (!has || !other_has) {
                return false;
            }
            *handles_[slot] = *handles_[other];
            model_.assign(slot, other);
            return true;
        case Step::kMoveAssign:
            if (!has || !other_has || slot == other) {
                return false;
            }
            *handles_[slot] = std::move(*handles_[other]);
            model_.move(slot, other);
            return true;
        case Step::kOpen: {
            if (!has) {
                return false;
            }
            // Possibly the port this handle's session already has.
            const int device = model_.free_device(slot, random_);
            EXPECT_EQ(handles_[slot]->OpenSocket(kHostIP, devices_[device]->port(), kHighByte), 1)
                << "step " << number;
            EXPECT_EQ(handles_[slot]->LastError(), 0) << "step " << number;
            model_.opened(slot, device);
            return true;
        }
        case Step::kOpenFails:
            if (!has) {
                return false;
            }
            EXPECT_EQ(handles_[slot]->OpenSocket(0, devices_[0]->port(), kHighByte), 0)
                << "step " << number;
            EXPECT_EQ(handles_[slot]->LastError(), NODRA_EINVAL) << "step " << number;
            model_.failed_open(slot);
            return true;
        case Step::kSetCallback:
        case Step::kClearCallback: {
            if (!has) {
                return false;
            }
            const bool install = step == Step::kSetCallback;
            handles_[slot]->SetCallBackFn(install ? recording_callback<0> : nullptr);
            model_.record_of(slot).callback = install;
            return true;
        }
        case Step::kSend:
        case Step::kSendFrame: {
            if (!has) {
                return false;
            }
            const bool frame = step == Step::kSendFrame;
            const std::int32_t result =
                frame ? handles_[slot]->SendFrame(kDeviceLowBits, kAnyCommand, kAnyPayload.data(),
                                                  static_cast<std::uint32_t>(kAnyPayload.size()))
                      : handles_[slot]->SendOnLineCheck(kDeviceLowBits);
            const std::int32_t sent = frame ? 9 : 11;
            EXPECT_EQ(result, open ? sent : -1) << "step " << number;
            EXPECT_EQ(handles_[slot]->LastError(), open ? 0 : NODRA_ENOTOPEN) << "step " << number;
            if (open) {
                expect_sent(slot, frame, number);
            }
            return true;
        }
        case Step::kStats: {
            if (!has) {
                return false;
            }
            nodra_stats stats{};
            const std::int32_t filled = handles_[slot]->GetStats(&stats, sizeof stats);
            EXPECT_EQ(filled, open ? static_cast<std::int32_t>(sizeof stats) : -1) << "step " << number;
            if (open) {
                expect_counts(stats, model_.record_of(slot), number);
            }
            return true;
        }
        case Step::kDeliver: {
            if (!open || !model_.record_of(slot).callback) {
                return false;
            }
            expect_delivered(slot, [] { return last_payload_of(callback_log<0>().entries()); }, number);
            return true;
        }
        case Step::kDestroyInside: {
            // Any handle, destroyed from inside the callback of slot's session: this one, a copy
            // sharing its session, or one of another session.
            if (!open || !other_has) {
                return false;
            }
            const int device = model_.record_of(other).device;
            run_inside(slot, [this, other] { handles_[other].reset(); }, number);
            if (other == slot) {
                model_.record_of(slot).callback = false;  // for copies: nothing put it back
            }
            if (model_.destroy(other) && device >= 0) {
                expect_port_free(device, number);
            }
            return true;
        }
        case Step::kOpenInside: {
            // Its own session again, or any other port: refused, and nothing changes.
            if (!open) {
                return false;
            }
            const int device = model_.free_device(slot, random_);
            std::atomic<int> result{-2};
            std::atomic<int> error{1};
            run_inside(slot, [&, this] {
                result = handles_[slot]->OpenSocket(kHostIP, devices_[device]->port(), kHighByte);
                error = handles_[slot]->LastError();
            }, number);
            EXPECT_EQ(result.load(), 0) << "step " << number;
            EXPECT_EQ(error.load(), NODRA_EINCALLBACK) << "step " << number;
            return true;
        }
        case Step::kCallbackInside: {
            if (!open) {
                return false;
            }
            const bool install = random_() % 2 == 0;
            run_inside(slot, [this, slot, install] {
                handles_[slot]->SetCallBackFn(install ? recording_callback<0> : nullptr);
            }, number, false);
            model_.record_of(slot).callback = install;
            return true;
        }
        case Step::kSendInside: {
            if (!open) {
                return false;
            }
            std::atomic<int> result{0};
            run_inside(slot, [&, this] { result = handles_[slot]->SendOnLineCheck(kDeviceLowBits); },
                       number);
            EXPECT_EQ(result.load(), 11) << "step " << number;
            expect_sent(slot, false, number);
            return true;
        }
        case Step::kSteps:
            break;
    }
    return false;
}

TEST_F(ClassMisuse, HandlesCopiedMovedReopenedAndDestroyedInAnyOrderAlsoFromTheCallback) {
    walk(std::vector<int>(static_cast<std::size_t>(Step::kSteps), 1), static_cast<int>(Step::kDestroy),
         [this](int step, int slot, int other, int number) {
             return run(static_cast<Step>(step), slot, other, number);
         });
}

TEST_F(ClassMisuse, SecondOpenOnTheSamePortReplacesTheSession) {
    CNodraInterface handle;
    handle.SetCallBackFn(recording_callback<0>);
    const UdpPeer& device = *devices_[0];
    ASSERT_EQ(handle.OpenSocket(kHostIP, device.port(), kHighByte), 1);
    ASSERT_EQ(handle.OpenSocket(kHostIP, device.port(), kHighByte), 1);
    EXPECT_EQ(settled_thread_count(base_threads_ + 1), base_threads_ + 1);
    ASSERT_TRUE(device.send_to(kHostIP, device.port(), numbered_frame(kDelivered, 1)));
    EXPECT_TRUE(eventually([] { return callback_log<0>().size() == 1; }));
    // A failed open after a good one leaves no session, but keeps the callback for the next.
    EXPECT_EQ(handle.OpenSocket(0, device.port(), kHighByte), 0);
    EXPECT_EQ(settled_thread_count(base_threads_), base_threads_);
    EXPECT_EQ(handle.SendOnLineCheck(kDeviceLowBits), -1);
    ASSERT_EQ(handle.OpenSocket(kHostIP, device.port(), kHighByte), 1);
    ASSERT_TRUE(device.send_to(kHostIP, device.port(), numbered_frame(kDelivered, 2)));
    EXPECT_TRUE(eventually([] { return callback_log<0>().size() == 2; }));
}

// ---- Through the C interface ------------------------------------------------------------------

enum class CStep {
    kCreate,
    kDestroy,
    kOpen,
    kOpenFails,
    kOpenTaken,
    kClose,
    kSetCallback,
    kClearCallback,
    kSend,
    kSendFrame,
    kStats,
    kDeliver,
    kCloseInside,
    kDestroyInside,
    kOpenInside,
    kCallbackInside,
    kSendInside,
    kSteps
};

class CMisuse : public Misuse {
protected:
    void SetUp() override {
        Misuse::SetUp();
        slot_filled_ = [this](int slot) { return sessions_[slot] != nullptr; };
    }
    void TearDown() override {
        for (Session& session : sessions_) {
            session.reset();
        }
    }
    bool run(CStep step, int slot, int other, int number);
    // Runs body inside the callback of slot's session; then, still inside, puts back the
    // callback the model has for it unless `restore` is false.
    bool run_inside(int slot, std::function<void()> body, int number, bool restore = true);
    // The same for a session no longer in its slot, which the body destroys.
    bool run_inside(int slot, nodra_session* target, std::function<void()> body, int number,
                    bool restore);
    nodra_session* session(int slot) const { return sessions_[slot].get(); }

    FrameLog log_;  // outlives the sessions
    std::array<Session, kSlots> sessions_;
};

bool CMisuse::run_inside(int slot, std::function<void()> body, int number, bool restore) {
    return run_inside(slot, session(slot), std::move(body), number, restore);
}

bool CMisuse::run_inside(int slot, nodra_session* target, std::function<void()> body, int number,
                         bool restore) {
    Model::Record& record = model_.record_of(slot);
    ++record.frames;
    const nodra_frame_fn previous = record.callback ? record_frame : nullptr;
    auto then_restore = [this, target, previous, restore, body = std::move(body)] {
        body();
        if (restore) {
            nodra_set_callback(target, previous, &log_);
        }
    };
    return Misuse::run_inside(
        [target](InCallback* action) {
            EXPECT_EQ(nodra_set_callback(target, run_in_callback, action), 0);
        },
        record.device, std::move(then_restore), number);
}

bool CMisuse::run(CStep step, int slot, int other, int number) {
    const bool has = model_.has_handle(slot);
    const bool open = has && model_.record_of(slot).device >= 0;
    switch (step) {
        case CStep::kCreate:
            if (has) {
                return false;
            }
            sessions_[slot] = create_session();
            model_.create(slot);
            return sessions_[slot] != nullptr;
        case CStep::kDestroy:
            if (!has) {
                return false;
            }
            sessions_[slot].reset();
            model_.destroy(slot);
            return true;
        case CStep::kOpen: {
            // Possibly the port of its own session, or one its callback closed and is still
            // inside: nodra_open waits for that.
            if (!has) {
                return false;
            }
            const int device = model_.free_device(slot, random_);
            EXPECT_EQ(nodra_open(session(slot), kHostIP, devices_[device]->port(), kHighByte), 0)
                << "step " << number;
            EXPECT_EQ(nodra_os_error(session(slot)), 0) << "step " << number;
            model_.opened(slot, device);
            return true;
        }
        case CStep::kOpenFails:
            if (!has) {
                return false;
            }
            EXPECT_EQ(nodra_open(session(slot), 0, devices_[0]->port(), kHighByte), NODRA_EINVAL)
                << "step " << number;
            model_.failed_open(slot);
            return true;
        case CStep::kOpenTaken: {
            // The port of another session, the first open one from `other` on.
            int device = -1;
            for (int i = 0; has && device < 0 && i < kSlots; ++i) {
                const int candidate = (other + i) % kSlots;
                if (candidate != slot && model_.has_handle(candidate)) {
                    device = model_.record_of(candidate).device;
                }
            }
            if (device < 0) {
                return false;
            }
            EXPECT_EQ(nodra_open(session(slot), kHostIP, devices_[device]->port(), kHighByte),
                      NODRA_EADDRINUSE)
                << "step " << number;
            EXPECT_EQ(nodra_os_error(session(slot)), kAddressInUse) << "step " << number;
            model_.failed_open(slot);
            return true;
        }
        case CStep::kClose:
            if (!has) {
                return false;
            }
            nodra_close(session(slot));
            model_.record_of(slot).device = -1;  // the counts stay
            return true;
        case CStep::kSetCallback:
        case CStep::kClearCallback: {
            if (!has) {
                return false;
            }
            const bool install = step == CStep::kSetCallback;
            EXPECT_EQ(nodra_set_callback(session(slot), install ? record_frame : nullptr, &log_), 0);
            model_.record_of(slot).callback = install;
            return true;
        }
        case CStep::kSend:
        case CStep::kSendFrame: {
            if (!has) {
                return false;
            }
            const bool frame = step == CStep::kSendFrame;
            const int result =
                frame ? nodra_send_frame(session(slot), kDeviceLowBits, kAnyCommand, kAnyPayload.data(),
                                         static_cast<std::uint32_t>(kAnyPayload.size()))
                      : nodra_send_online_check(session(slot), kDeviceLowBits);
            EXPECT_EQ(result, open ? (frame ? 9 : 11) : NODRA_ENOTOPEN) << "step " << number;
            if (open) {
                expect_sent(slot, frame, number);
            }
            return true;
        }
        case CStep::kStats: {
            // Open or closed: a closed session keeps its last counts.
            if (!has) {
                return false;
            }
            nodra_stats stats{};
            EXPECT_EQ(nodra_get_stats(session(slot), &stats, sizeof stats),
                      static_cast<int>(sizeof stats))
                << "step " << number;
            expect_counts(stats, model_.record_of(slot), number);
            return true;
        }
        case CStep::kDeliver: {
            if (!open || !model_.record_of(slot).callback) {
                return false;
            }
            expect_delivered(slot, [this] { return last_payload_of(log_.entries()); }, number);
            return true;
        }
        case CStep::kCloseInside: {
            if (!open) {
                return false;
            }
            nodra_session* const target = session(slot);
            run_inside(slot, [target] { nodra_close(target); }, number);
            Model::Record& record = model_.record_of(slot);
            record.closing = record.device;
            record.device = -1;
            return true;
        }
        case CStep::kDestroyInside: {
            if (!open) {
                return false;
            }
            const int device = model_.record_of(slot).device;
            nodra_session* const target = sessions_[slot].release();
            run_inside(slot, target, [target] { nodra_destroy(target); }, number, false);
            model_.destroy(slot);
            expect_port_free(device, number);
            return true;
        }
        case CStep::kOpenInside: {
            if (!open) {
                return false;
            }
            const int device = model_.free_device(slot, random_);
            nodra_session* const target = session(slot);
            std::atomic<int> result{1};
            run_inside(slot, [&, target] {
                result = nodra_open(target, kHostIP, devices_[device]->port(), kHighByte);
            }, number);
            EXPECT_EQ(result.load(), NODRA_EINCALLBACK) << "step " << number;
            return true;
        }
        case CStep::kCallbackInside: {
            if (!open) {
                return false;
            }
            const bool install = random_() % 2 == 0;
            nodra_session* const target = session(slot);
            std::atomic<int> result{1};
            run_inside(slot, [&, target, install] {
                result = nodra_set_callback(target, install ? record_frame : nullptr, &log_);
            }, number, false);
            EXPECT_EQ(result.load(), 0) << "step " << number;
            model_.record_of(slot).callback = install;
            return true;
        }
        case CStep::kSendInside: {
            if (!open) {
                return false;
            }
            nodra_session* const target = session(slot);
            std::atomic<int> result{0};
            std::atomic<int> filled{0};
            run_inside(slot, [&, target] {
                result = nodra_send_frame(target, kDeviceLowBits, kAnyCommand, kAnyPayload.data(),
                                          static_cast<std::uint32_t>(kAnyPayload.size()));
                nodra_stats stats{};
                filled = nodra_get_stats(target, &stats, sizeof stats);
            }, number);
            EXPECT_EQ(result.load(), 9) << "step " << number;
            EXPECT_EQ(filled.load(), static_cast<int>(sizeof(nodra_stats))) << "step " << number;
            expect_sent(slot, true, number);
            return true;
        }
        case CStep::kSteps:
            break;
    }
    return false;
}

TEST_F(CMisuse, SessionsOpenedClosedAndDestroyedInAnyOrderAlsoFromTheirCallbacks) {
    // A session here is closed by four kinds of step and opened by one: opening is drawn more
    // often, and so are the steps that need an open session, so that each is taken often enough.
    std::vector<int> weights(static_cast<std::size_t>(CStep::kSteps), 1);
    weights[static_cast<std::size_t>(CStep::kOpen)] = 4;
    for (const CStep needs_open : {CStep::kOpenTaken, CStep::kDeliver, CStep::kCloseInside,
                                   CStep::kDestroyInside, CStep::kOpenInside,
                                   CStep::kCallbackInside, CStep::kSendInside}) {
        weights[static_cast<std::size_t>(needs_open)] = 2;
    }
    walk(weights, static_cast<int>(CStep::kDestroy),
         [this](int step, int slot, int other, int number) {
             return run(static_cast<CStep>(step), slot, other, number);
         });
}

}  // namespace
}  // namespace nodra::test
