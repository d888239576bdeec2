// Misuse the interface allows: sends before any session, OpenSocket on a handle that already has
// one (on the same port, another, or failing), copies and moves assigned over each other and
// destroyed in any order, and the callback replaced or removed at any time. A model of which
// handles share which session predicts every result; a session closed too early or too late,
// a send through the wrong session, or a record released twice (under the sanitizers) fails.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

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

// What the handles should be: which record each slot's handle uses, and for each record the
// device its session was opened for and whether a callback is installed.
class Model {
public:
    struct Record {
        int device = -1;  // -1: no session
        bool callback = false;
        int handles = 1;
    };

    bool has_handle(int slot) const { return slot_[slot] >= 0; }
    Record& record_of(int slot) { return records_[static_cast<std::size_t>(slot_[slot])]; }

    void create(int slot) {
        records_.push_back(Record{});
        slot_[slot] = static_cast<int>(records_.size()) - 1;
    }
    void destroy(int slot) {
        Record& record = record_of(slot);
        if (--record.handles == 0) {
            record.device = -1;
        }
        slot_[slot] = -1;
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

    int open_sessions() const {
        int open = 0;
        for (const Record& record : records_) {
            open += record.handles > 0 && record.device >= 0 ? 1 : 0;
        }
        return open;
    }
    // A device no session but `slot`'s own is open for.
    int free_device(int slot, std::mt19937& random) const {
        std::vector<int> free;
        for (int device = 0; device < kDevices; ++device) {
            bool taken = false;
            for (std::size_t r = 0; r < records_.size(); ++r) {
                taken = taken || (records_[r].handles > 0 && records_[r].device == device &&
                                  static_cast<int>(r) != slot_[slot]);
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
    kDeliver,
    kSteps
};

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

    // Runs `step` on the handles and the model alike; false when it does not apply now.
    bool run(Step step, int slot, int other, int number);
    void expect_agreement(int number);

    std::mt19937 random_{20261222};
    std::array<std::unique_ptr<UdpPeer>, kDevices> devices_;
    std::array<std::optional<CNodraInterface>, kSlots> handles_;
    Model model_;
    int base_threads_ = 0;
};

bool Misuse::run(Step step, int slot, int other, int number) {
    const bool has = model_.has_handle(slot);
    const bool other_has = model_.has_handle(other);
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
            model_.record_of(slot).device = device;
            return true;
        }
        case Step::kOpenFails:
            if (!has) {
                return false;
            }
            EXPECT_EQ(handles_[slot]->OpenSocket(0, devices_[0]->port(), kHighByte), 0)
                << "step " << number;
            model_.record_of(slot).device = -1;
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
        case Step::kSend: {
            if (!has) {
                return false;
            }
            const int device = model_.record_of(slot).device;
            EXPECT_EQ(handles_[slot]->SendOnLineCheck(kDeviceLowBits), device >= 0 ? 11 : -1)
                << "step " << number;
            if (device >= 0) {
                const auto got = devices_[device]->receive(2s);
                EXPECT_TRUE(got && got->bytes == numbered_frame(CMD_ONLINE_CHECK, kDeviceIP))
                    << "step " << number << ": not sent through the session of device " << device;
            }
            return true;
        }
        case Step::kDeliver: {
            if (!has || model_.record_of(slot).device < 0 || !model_.record_of(slot).callback) {
                return false;
            }
            const UdpPeer& device = *devices_[model_.record_of(slot).device];
            const auto tag = static_cast<std::uint32_t>(number);
            EXPECT_TRUE(device.send_to(kHostIP, device.port(), numbered_frame(kDelivered, tag)));
            EXPECT_TRUE(eventually([&] {
                const auto calls = callback_log<0>().entries();
                return !calls.empty() && calls.back().payload == numbered_payload(tag);
            })) << "step "
                << number << ": frame not delivered";
            return true;
        }
        case Step::kSteps:
            break;
    }
    return false;
}

void Misuse::expect_agreement(int number) {
    const int expected = base_threads_ + model_.open_sessions();
    EXPECT_EQ(settled_thread_count(expected), expected) << "step " << number;
    for (int slot = 0; slot < kSlots; ++slot) {
        EXPECT_EQ(handles_[slot].has_value(), model_.has_handle(slot)) << "step " << number;
    }
}

TEST_F(Misuse, HandlesCopiedMovedReopenedAndDestroyedInAnyOrder) {
    constexpr int kWalk = 400;
    int taken[static_cast<int>(Step::kSteps)] = {};
    for (int number = 0; number < kWalk; ++number) {
        // Draw until a step applies; creating always does on an empty slot.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto step = static_cast<Step>(random_() % static_cast<unsigned>(Step::kSteps));
            const int slot = static_cast<int>(random_() % kSlots);
            const int other = static_cast<int>(random_() % kSlots);
            if (run(step, slot, other, number)) {
                ++taken[static_cast<int>(step)];
                break;
            }
        }
        expect_agreement(number);
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    // Whatever is left goes in a random order.
    for (int left = kSlots; left > 0; --left) {
        const int slot = static_cast<int>(random_() % kSlots);
        for (int i = 0; i < kSlots; ++i) {
            const int candidate = (slot + i) % kSlots;
            if (model_.has_handle(candidate)) {
                run(Step::kDestroy, candidate, candidate, kWalk);
                expect_agreement(kWalk);
                break;
            }
        }
    }
    EXPECT_EQ(settled_thread_count(base_threads_), base_threads_);
    for (const auto& device : devices_) {
        EXPECT_FALSE(device->receive(50ms)) << "a datagram nobody sent";
    }
    // Every kind of step was taken several times (a walk cut short by a failure says nothing).
    for (int step = 0; !::testing::Test::HasFailure() && step < static_cast<int>(Step::kSteps);
         ++step) {
        EXPECT_GE(taken[step], 5) << "step kind " << step;
    }
}

TEST_F(Misuse, SecondOpenOnTheSamePortReplacesTheSession) {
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

}  // namespace
}  // namespace nodra::test
