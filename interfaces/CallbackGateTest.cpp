// The gate between the worker that runs an object's callbacks and the thread
// that clears them: a callback that clears its own object's gate returns,
// whichever other thread was inside the gate meanwhile, and a clear from
// outside waits for every call in progress.
#include "interfaces/internal/CallbackGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace Sorn_Interfaces {
namespace {

struct Callbacks {
    void (*fn)() = nullptr;
};
void Nothing() {}

// Waits (real time, bounded) for a condition another thread makes true.
template <class F>
bool Eventually(F f, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// Where the second thread is when the callback clears its own gate: gone
// again (the clear returns at once), or still inside (the clear waits for it
// and returns once it has left).
enum class Visit { EntersAndLeaves, StaysInside };

class CallbackGateTest : public ::testing::TestWithParam<Visit> {};

TEST_P(CallbackGateTest, ACallbackThatClearsItsOwnGateReturnsOnceNoOtherThreadIsInside) {
    // Left for the process end if the clear hangs: the stuck thread still uses it.
    auto* gate = new CallbackGate<Callbacks>;
    gate->Set(Callbacks{&Nothing});
    std::atomic<int> step{0};
    std::atomic<bool> leave{false};
    std::promise<void> cleared;
    std::future<void> done = cleared.get_future();
    std::thread worker([&] {
        gate->Run([&](const Callbacks& c) {
            step = 1;  // the user call is in progress
            EXPECT_TRUE(Eventually([&] { return step >= 2; }));  // another thread looked in
            gate->ClearAndWait();  // the callback releases its own object
            cleared.set_value();
            return c.fn != nullptr;
        });
    });
    ASSERT_TRUE(Eventually([&] { return step == 1; }));
    std::thread look([&] {
        gate->Run([&](const Callbacks& c) {
            step = 2;
            while (GetParam() == Visit::StaysInside && !leave) std::this_thread::yield();
            return c.fn != nullptr;
        });
    });
    if (GetParam() == Visit::EntersAndLeaves) {
        look.join();
    } else {
        ASSERT_TRUE(Eventually([&] { return step == 2; }));
        // Gives a clear that does not wait its chance (not timing).
        EXPECT_EQ(done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
        leave = true;
        look.join();
    }
    const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the callback waited for itself";
    if (!returned) {
        worker.detach();
        return;
    }
    worker.join();
    delete gate;
}

INSTANTIATE_TEST_SUITE_P(Visits, CallbackGateTest, ::testing::Values(Visit::EntersAndLeaves, Visit::StaysInside),
                         [](const ::testing::TestParamInfo<Visit>& info) {
                             return info.param == Visit::EntersAndLeaves ? "OtherThreadLeftAgain"
                                                                         : "OtherThreadStillInside";
                         });

TEST(CallbackGate, AClearFromOutsideWaitsForEveryCallInProgress) {
    CallbackGate<Callbacks> gate;
    gate.Set(Callbacks{&Nothing});
    std::atomic<int> inside{0};
    std::atomic<bool> leave{false};
    std::atomic<bool> clearReturned{false};
    const auto call = [&] {
        gate.Run([&](const Callbacks&) {
            ++inside;
            while (!leave) std::this_thread::yield();
            return true;
        });
    };
    std::thread a(call), b(call);
    ASSERT_TRUE(Eventually([&] { return inside == 2; }));
    std::thread clearer([&] {
        gate.ClearAndWait();
        clearReturned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // gives a wrong clear its chance (not timing)
    EXPECT_FALSE(clearReturned.load());
    leave = true;
    a.join();
    b.join();
    clearer.join();
    EXPECT_TRUE(clearReturned.load());
    // Cleared: a later run gets no function.
    EXPECT_FALSE(gate.Run([](const Callbacks& c) { return c.fn != nullptr; }));
}

}  // namespace
}  // namespace Sorn_Interfaces
