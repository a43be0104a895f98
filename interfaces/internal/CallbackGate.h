// The callbacks of one object and the hand-over between the worker that calls
// them and the thread that clears them: once ClearAndWait has returned, no
// callback of that object runs any more (the caller may free what the
// contexts point to). A ClearAndWait from inside a callback does not wait for
// itself, whichever other thread is inside the gate beside it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace Sorn_Interfaces {

template <class Callbacks>
class CallbackGate {
public:
    // Stores a new set (a null function clears its entry).
    void Set(const Callbacks& callbacks) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_callbacks = callbacks;
    }

    // Reads the set under the gate's mutex; `call` gets it outside the mutex
    // and returns whether it called a user function. Counted as a callback in
    // progress meanwhile; exceptions are swallowed.
    template <class Call>
    bool Run(Call call) {
        Callbacks taken;
        try {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_runners.push_back(std::this_thread::get_id());
            taken = m_callbacks;
        } catch (...) {
            return false;  // out of memory: nothing is called
        }
        bool called = false;
        try {
            called = call(taken);
        } catch (...) {
            called = true;  // the user function ran (and threw)
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Ours, not another thread's: several threads may be inside at once
            // (a worker's user call beside the receive thread's look).
            const auto mine = std::find(m_runners.rbegin(), m_runners.rend(), std::this_thread::get_id());
            if (mine != m_runners.rend()) m_runners.erase(std::next(mine).base());
        }
        m_idle.notify_all();
        return called;
    }

    // Clears every callback; one already in progress runs to its end.
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_callbacks = Callbacks{};
    }

    // Clears every callback, then waits for a callback in progress on another
    // thread to return. The caller must not hold anything that callback waits for.
    void ClearAndWait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_callbacks = Callbacks{};
        const std::thread::id self = std::this_thread::get_id();
        m_idle.wait(lock, [&] {
            return std::all_of(m_runners.begin(), m_runners.end(), [&](std::thread::id t) { return t == self; });
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    Callbacks m_callbacks{};
    std::vector<std::thread::id> m_runners;  // one entry per call in progress
};

}  // namespace Sorn_Interfaces
