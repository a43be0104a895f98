// The event log: a program reports events by id and type from its message
// table; the text of the id, with the insertion strings put in for %1, %2
// ... once, goes to syslog at the severity of the type. A test installs a
// sink that records the events instead.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace EventLog {

enum : std::uint16_t { EVENTLOG_ERROR_TYPE = 1, EVENTLOG_WARNING_TYPE = 2, EVENTLOG_INFORMATION_TYPE = 4 };

struct Message {
    std::uint32_t id;
    const char* text;  // with %1, %2 ... for the insertion strings
};

// One program's messages: a table of ids and texts.
struct MessageTable {
    const Message* messages;
    std::size_t count;
    const char* Find(std::uint32_t id) const;
};

// The text of a message with its inserts substituted: %n (1 to 99) takes
// the n-th string (a null or missing one gives the empty text); inserted
// text is never read for further inserts; "%%" is one '%'.
std::string FormatMessage(const char* text, const char* const* strings, unsigned count);

struct Event {
    std::string source;
    std::uint16_t type;
    std::uint32_t id;
    std::string text;  // as formatted, line end included
};

// Where events go; the default sink writes to syslog, or, when the
// environment names a file in kEventFileVariable, appends one line per event
// to that file ("<type> 0x<id> <source>: <text>"), for tests that watch a
// service process from outside.
constexpr const char* kEventFileVariable = "SORN_EVENT_LOG_FILE";
class Sink {
public:
    virtual ~Sink() = default;
    virtual void Write(const Event& event) = 0;
};

// The default sink when no file is named: syslog. When no syslog daemon
// listens at `socketPath`, or `echoFd` is a terminal (a service started by
// hand), each event is also written to `echoFd` as "<source>: <type>: <text>",
// so that a failure is never silent; under a service manager stderr already
// reaches the journal that syslog feeds, and nothing is written twice.
std::unique_ptr<Sink> MakeSyslogSink(const char* socketPath = "/dev/log", int echoFd = 2);

// Records events in order; installs itself while it lives.
class TestSink final : public Sink {
public:
    TestSink();
    ~TestSink() override;
    void Write(const Event& event) override;
    std::vector<Event> Events();

private:
    std::mutex m_lock;
    std::vector<Event> m_events;
};

void InstallSink(Sink* sink);  // null: syslog again

// An event source bound to its message table; 0 when it cannot be made.
using SourceHandle = std::uintptr_t;
SourceHandle RegisterEventSource(const char* source, const MessageTable& table);
void DeregisterEventSource(SourceHandle handle);
// Reports the event; false (errno EINVAL) for a bad handle, ENOENT for an id
// the table does not hold.
bool ReportEvent(SourceHandle handle, std::uint16_t type, std::uint16_t category, std::uint32_t id,
                 const char* const* strings, unsigned count);

// The registration of a source in the system's event-log settings
// (message file and supported types). Recorded only: syslog needs none.
struct SourceRegistration {
    std::string source;
    std::string messageFile;
    std::uint32_t typesSupported;
};
bool RegisterSourceKey(const char* source, const char* messageFile, std::uint32_t typesSupported);
std::vector<SourceRegistration> RegisteredSources();

}  // namespace EventLog
