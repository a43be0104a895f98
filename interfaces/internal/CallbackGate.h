// The callbacks of one object and the hand-over between the worker that calls
// them and the thread that clears them: once ClearAndWait has returned, no
// callback of that object runs any more (the caller may free what the
// contexts point to). A ClearAndWait from inside a callback does not wait for
// itself.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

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
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            taken = m_callbacks;
            ++m_running;
            m_runner = std::this_thread::get_id();
        }
        bool called = false;
        try {
            called = call(taken);
        } catch (...) {
            called = true;  // the user function ran (and threw)
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (--m_running == 0) m_runner = std::thread::id();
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
        if (m_runner == std::this_thread::get_id()) return;
        m_idle.wait(lock, [this] { return m_running == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    Callbacks m_callbacks{};
    int m_running = 0;
    std::thread::id m_runner;
};

}  // namespace Sorn_Interfaces
