/*
 * Turns a numbered event and its insert strings into text and hands it to one sink. ReportEvent
 * resolves the source handle, finds the message in that source's table, expands it and writes to
 * the installed sink, or to a default built on first need. That default appends to a file if the
 * environment gives an absolute path, and otherwise goes to syslog. One mutex guards sources and
 * registrations; the sink pointer is a separate atomic. A source must be registered before it can
 * report.
 */
#include "eventlog/EventLog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace EventLog {

namespace {

const char* TypeWord(std::uint16_t type) {
    return type == EVENTLOG_ERROR_TYPE ? "error" : type == EVENTLOG_WARNING_TYPE ? "warning" : "information";
}

std::string WithoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Whether a syslog daemon listens at `path`: without one, syslog() drops
// every line without a word.
bool SyslogListens(const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) return false;
    std::strcpy(addr.sun_path, path);
    // A Unix socket accepts only a connection of its own type, so both are tried.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok) return true;
    }
    return false;
}

class SyslogSink final : public Sink {
public:
    // The choice is made once, here: the echo stays on if no daemon answers or echoFd is a
    // terminal. The descriptor is borrowed and stays open.
    SyslogSink(const char* socketPath, int echoFd)
        : m_echoFd(!SyslogListens(socketPath) || isatty(echoFd) ? echoFd : -1) {}
    void Write(const Event& e) override {
        int priority = e.type == EVENTLOG_ERROR_TYPE     ? LOG_ERR
                       : e.type == EVENTLOG_WARNING_TYPE ? LOG_WARNING
                                                         : LOG_INFO;
        const std::string line = WithoutLineEnd(e.text);
        // The source is the identity of the line; the text stays an argument.
        syslog(LOG_DAEMON | priority, "%s: %s", e.source.c_str(), line.c_str());
        if (m_echoFd >= 0) {
            const std::string echo = e.source + ": " + TypeWord(e.type) + ": " + line + "\n";
            (void)!write(m_echoFd, echo.data(), echo.size());
        }
    }

private:
    int m_echoFd;  // -1: syslog alone
};

// One whole line per event, appended in one write.
class FileSink final : public Sink {
public:
    explicit FileSink(const char* path) : m_path(path) {}
    void Write(const Event& e) override {
        char id[16];
        std::snprintf(id, sizeof id, "0x%08X", e.id);
        std::string line = std::string(TypeWord(e.type)) + " " + id + " " + e.source + ": " + WithoutLineEnd(e.text) + "\n";
        // Opening per event recreates a file that was moved away in between. O_APPEND places each
        // write at the current end, and O_NOFOLLOW refuses a symbolic link as the last path
        // component.
        int fd = open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return;
        (void)!write(fd, line.data(), line.size());
        close(fd);
    }

private:
    std::string m_path;
};

// The environment is read once, at the first event that finds no installed sink. The object is
// never deleted, so it outlasts static destruction.
Sink& DefaultSink() {
    static Sink* sink = [] () -> Sink* {
        const char* file = std::getenv(kEventFileVariable);
        if (file != nullptr && file[0] == '/') return new FileSink(file);
        return MakeSyslogSink().release();
    }();
    return *sink;
}
std::atomic<Sink*> g_sink{nullptr};

struct Source {
    std::string name;
    // Borrowed: the table must outlive the registration.
    const MessageTable* table;
};

std::mutex g_lock;
std::map<SourceHandle, Source> g_sources;
// Starts at 1 because RegisterEventSource returns 0 for failure.
SourceHandle g_next = 1;
std::vector<SourceRegistration> g_registrations;

}  // namespace

const char* MessageTable::Find(std::uint32_t id) const {
    for (std::size_t i = 0; i < count; ++i)
        if (messages[i].id == id) return messages[i].text;
    return nullptr;
}

// Expands %1 to %99 in one pass, so a percent sign inside an insert stays literal. "%1 of %2%%"
// with "3" and "10" gives "3 of 10%". A missing or null insert adds nothing.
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
        // A second digit always belongs to the number: "%10" is insert 10, never insert 1 followed
        // by "0".
        if (p[1] >= '0' && p[1] <= '9') {
            n = n * 10 + static_cast<unsigned>(p[1] - '0');
            ++p;
        }
        if (n <= count && strings != nullptr && strings[n - 1] != nullptr) out += strings[n - 1];
    }
    return out;
}

std::unique_ptr<Sink> MakeSyslogSink(const char* socketPath, int echoFd) {
    return std::make_unique<SyslogSink>(socketPath, echoFd);
}

TestSink::TestSink() { InstallSink(this); }
// Goes back to the default sink, not to one installed earlier.
TestSink::~TestSink() { InstallSink(nullptr); }

void TestSink::Write(const Event& event) {
    std::lock_guard<std::mutex> l(m_lock);
    m_events.push_back(event);
}

std::vector<Event> TestSink::Events() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_events;
}

// The release store pairs with the acquire load in ReportEvent, so a reporting thread sees a fully
// built sink. The sink is not owned and must outlive any Write still running.
void InstallSink(Sink* sink) { g_sink.store(sink, std::memory_order_release); }

SourceHandle RegisterEventSource(const char* source, const MessageTable& table) {
    if (source == nullptr) return 0;
    std::lock_guard<std::mutex> l(g_lock);
    SourceHandle h = g_next++;
    g_sources[h] = Source{source, &table};
    return h;
}

void DeregisterEventSource(SourceHandle handle) {
    std::lock_guard<std::mutex> l(g_lock);
    g_sources.erase(handle);
}

bool ReportEvent(SourceHandle handle, std::uint16_t type, std::uint16_t, std::uint32_t id,
                 const char* const* strings, unsigned count) {
    // Filled under the lock but written after it is released, so a slow sink does not block
    // registration.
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
    (sink != nullptr ? *sink : DefaultSink()).Write(e);
    return true;
}

// A known source name has its entry overwritten, so names stay unique. ReportEvent does not
// consult this list.
bool RegisterSourceKey(const char* source, const char* messageFile, std::uint32_t typesSupported) {
    if (source == nullptr || messageFile == nullptr) return false;
    std::lock_guard<std::mutex> l(g_lock);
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
