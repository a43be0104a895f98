/*
 * Turns a source handle, a message id and insertion strings into a finished text and hands it to
 * one process-wide sink. A source must be registered first; ReportEvent then looks up the handle
 * and the id and formats the text under g_lock, but calls the sink after the lock is freed. The
 * sink pointer is atomic and lives outside that lock; null selects syslog. The source-key records
 * share the lock and play no part in reporting.
 */
#include "eventlog/EventLog.h"

#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

namespace EventLog {

namespace {

class SyslogSink final : public Sink {
public:
    void Write(const Event& e) override {
        int priority = e.type == EVENTLOG_ERROR_TYPE     ? LOG_ERR
                       : e.type == EVENTLOG_WARNING_TYPE ? LOG_WARNING
                                                         : LOG_INFO;
        // Line ends are cut from a copy: "Service is running.\r\n" is logged without its "\r\n",
        // while the event keeps them.
        std::string line = e.text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // The source is the identity of the line; the text stays an argument.
        syslog(LOG_DAEMON | priority, "%s: %s", e.source.c_str(), line.c_str());
    }
};

SyslogSink g_syslog;
std::atomic<Sink*> g_sink{nullptr};

struct Source {
    std::string name;
    const MessageTable* table;
};

std::mutex g_lock;
std::map<SourceHandle, Source> g_sources;
// Handles start at 1 because 0 is the answer for a failed registration.
SourceHandle g_next = 1;
std::vector<SourceRegistration> g_registrations;

}  // namespace

const char* MessageTable::Find(std::uint32_t id) const {
    for (std::size_t i = 0; i < count; ++i)
        if (messages[i].id == id) return messages[i].text;
    return nullptr;
}

std::string FormatMessage(const char* text, const char* const* strings, unsigned count) {
    std::string out;
    if (text == nullptr) return out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            ++p;
            continue;
        }
        if (p[1] < '1' || p[1] > '9') {
            out += '%';
            continue;
        }
        unsigned n = static_cast<unsigned>(p[1] - '0');
        ++p;
        // At most two digits belong to the number: "%10" is the tenth string, and "%123" is string
        // 12 followed by a literal '3'.
        if (p[1] >= '0' && p[1] <= '9') {
            n = n * 10 + static_cast<unsigned>(p[1] - '0');
            ++p;
        }
        if (n <= count && strings != nullptr && strings[n - 1] != nullptr) out += strings[n - 1];
    }
    return out;
}

TestSink::TestSink() { InstallSink(this); }
// Puts syslog back, not a sink that was installed before this one.
TestSink::~TestSink() { InstallSink(nullptr); }

void TestSink::Write(const Event& event) {
    std::lock_guard<std::mutex> l(m_lock);
    m_events.push_back(event);
}

std::vector<Event> TestSink::Events() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_events;
}

// Stores the pointer only, so the sink must outlive its installation. The release store pairs with
// the acquire load in ReportEvent.
void InstallSink(Sink* sink) { g_sink.store(sink, std::memory_order_release); }

SourceHandle RegisterEventSource(const char* source, const MessageTable& table) {
    if (source == nullptr) return 0;
    std::lock_guard<std::mutex> l(g_lock);
    SourceHandle h = g_next++;
    // The name is copied but the table is kept by address, so it must outlive the registration.
    g_sources[h] = Source{source, &table};
    return h;
}

void DeregisterEventSource(SourceHandle handle) {
    std::lock_guard<std::mutex> l(g_lock);
    g_sources.erase(handle);
}

bool ReportEvent(SourceHandle handle, std::uint16_t type, std::uint16_t, std::uint32_t id,
                 const char* const* strings, unsigned count) {
    Event e;
    {
        std::lock_guard<std::mutex> l(g_lock);
        auto it = g_sources.find(handle);
        if (it == g_sources.end()) {
            errno = EINVAL;
            return false;
        }
        const char* text = it->second.table->Find(id);
        if (text == nullptr) {
            errno = ENOENT;
            return false;
        }
        e.source = it->second.name;
        e.text = FormatMessage(text, strings, count);
    }
    e.type = type;
    e.id = id;
    Sink* sink = g_sink.load(std::memory_order_acquire);
    (sink != nullptr ? *sink : static_cast<Sink&>(g_syslog)).Write(e);
    return true;
}

bool RegisterSourceKey(const char* source, const char* messageFile, std::uint32_t typesSupported) {
    if (source == nullptr || messageFile == nullptr) return false;
    std::lock_guard<std::mutex> l(g_lock);
    // A name that is already there is overwritten in place, so each source has one entry, in order
    // of first registration.
    for (SourceRegistration& r : g_registrations) {
        if (r.source == source) {
            r.messageFile = messageFile;
            r.typesSupported = typesSupported;
            return true;
        }
    }
    g_registrations.push_back({source, messageFile, typesSupported});
    return true;
}

std::vector<SourceRegistration> RegisteredSources() {
    std::lock_guard<std::mutex> l(g_lock);
    return g_registrations;
}

}  // namespace EventLog
