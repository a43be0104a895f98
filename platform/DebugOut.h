// The diagnostic sink that log lines of the router and the service go to. It
// keeps nothing; one instance per process lives in Static<DebugOut>::v_pThis.
// The lines are discarded unless the environment variable SORN_DEBUG_OUTPUT
// (read once per process) is "stderr" (each line as "debug: <line>") or
// "syslog" (at debug level); unset, empty or "off" discards them.
#pragma once

#include "platform/Export.h"

#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace Sorn_Sys {

class SORN_PLATFORM_API DebugOut {
public:
    DebugOut() = default;
    ~DebugOut() = default;
    // Formats the line and sends it where SORN_DEBUG_OUTPUT says (by
    // default nowhere). Outside text belongs in the arguments, never in `fmt`.
    void Report(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Whether Report's lines go anywhere, so that a caller on a hot path
    // formats a line only for a listener.
    static bool Listening();
    DebugOut& operator<<(const char* text);
    void TimeStamp();
};

// A use-counted holder of one instance, made at the first Acquire and
// deleted at the last Release.
template <class T>
class RefCountedPtr {
public:
    constexpr RefCountedPtr() = default;
    RefCountedPtr(const RefCountedPtr&) = delete;
    RefCountedPtr& operator=(const RefCountedPtr&) = delete;

    void Acquire() {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_count != 0xFFFFFFFFu) ++m_count;
        if (m_instance == nullptr) m_instance = new T();
    }
    void Release() {
        T* gone = nullptr;
        {
            std::lock_guard<std::mutex> l(m_lock);
            if (m_count == 0) return;
            if (--m_count == 0) {
                gone = m_instance;
                m_instance = nullptr;
            }
        }
        delete gone;
    }
    // The instance; throws std::logic_error when there is none.
    T& Get() {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_instance == nullptr) throw std::logic_error("no instance held");
        return *m_instance;
    }

private:
    std::mutex m_lock;
    std::uint32_t m_count = 0;  // saturates at 0xFFFFFFFF
    T* m_instance = nullptr;
};

template <class T>
struct Static {
    static RefCountedPtr<T> v_pThis;
};

// Defined (and acquired for the life of the process) by the platform library.
template <>
SORN_PLATFORM_API RefCountedPtr<DebugOut> Static<DebugOut>::v_pThis;

}  // namespace Sorn_Sys
