/*
 * Checks the event log from three sides: how inserts are put into a message text, how a report
 * travels from a registered source to an installed sink, and when the syslog sink echoes to a
 * descriptor. The first test calls FormatMessage directly; the second registers a source, reports,
 * and reads back what the sink recorded. The third builds the syslog sink against socket paths in
 * a temporary folder, so the machine's own syslog daemon does not decide the result.
 */
#include "eventlog/EventLog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(EventLogFormat, InsertsAreSubstitutedOnce) {
    const char* two[] = {"5", "%1 and %2"};
    const char* withNull[] = {"7", nullptr};
    struct Case {
        const char* text;
        const char* const* strings;
        unsigned count;
        const char* expected;
    };
    // With a count of 2, %3 lies past the end and becomes empty text, just as the null second
    // string of withNull does for %2.
    const Case cases[] = {
        {"%2 has timed out.\r\n", two, 2, "%1 and %2 has timed out.\r\n"},  // never expanded again
        {"error %1.\r\n", two, 2, "error 5.\r\n"},
        {"%2 event, error %1.\r\n", withNull, 2, " event, error 7.\r\n"},
        {"%3 missing", two, 2, " missing"},
        {"100%% and % alone", two, 2, "100% and % alone"},
        {"plain", nullptr, 0, "plain"},
    };
    for (const Case& c : cases) EXPECT_EQ(EventLog::FormatMessage(c.text, c.strings, c.count), c.expected) << c.text;
}

TEST(EventLog, ReportsGoToTheSinkByIdAndType) {
    static const EventLog::Message messages[] = {{0x40020021, "Service is running.\r\n"},
                                                 {0xC0020004, "Failed to create the %2 event, error %1.\r\n"}};
    static const EventLog::MessageTable table{messages, 2};
    EventLog::TestSink sink;
    EventLog::SourceHandle h = EventLog::RegisterEventSource("Test Source", table);
    ASSERT_NE(h, 0u);
    const char* strings[] = {"12", "Stop Event"};
    EXPECT_TRUE(EventLog::ReportEvent(h, EventLog::EVENTLOG_ERROR_TYPE, 0, 0xC0020004, strings, 2));
    // The table lacks 0x1, so the report is refused; errno is read at once, before another call
    // can change it.
    EXPECT_FALSE(EventLog::ReportEvent(h, EventLog::EVENTLOG_ERROR_TYPE, 0, 0x1, strings, 2));
    EXPECT_EQ(errno, ENOENT);
    EventLog::DeregisterEventSource(h);
    // The table does hold this id, so the refusal comes from the handle, which deregistration has
    // ended.
    EXPECT_FALSE(EventLog::ReportEvent(h, EventLog::EVENTLOG_INFORMATION_TYPE, 0, 0x40020021, nullptr, 0));
    std::vector<EventLog::Event> events = sink.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, "Test Source");
    EXPECT_EQ(events[0].type, EventLog::EVENTLOG_ERROR_TYPE);
    // The inserts go by number, not by place: %2, first in the text, takes strings[1] and %1 takes
    // strings[0].
    EXPECT_EQ(events[0].text, "Failed to create the Stop Event event, error 12.\r\n");
}

// Without a syslog daemon, syslog() drops every line silently: a service
// started by hand on such a machine must still say why it failed. With one
// listening (and no terminal), the line goes to syslog alone, as under a
// service manager whose journal already takes stderr.
TEST(EventLog, WithoutASyslogDaemonEventsAreAlsoWrittenToStderr) {
    char folder[] = "/tmp/sorn-eventlog-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string listening = std::string(folder) + "/log";
    const std::string absent = std::string(folder) + "/none";
    int daemon = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(daemon, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path is 29 characters and its end mark, well within sun_path.
    std::strcpy(addr.sun_path, listening.c_str());
    ASSERT_EQ(bind(daemon, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        const std::string* socketPath;
        const char* expected;
    };
    const Case cases[] = {
        {&absent, "Test Source: error: The run folder /x cannot be used.\n"},
        {&listening, ""},
    };
    for (const Case& c : cases) {
        // The sink echoes into a pipe, which is no terminal, so the socket path alone decides.
        // Non-blocking, because the second case expects no output and a blocking read would wait
        // for ever; its -1 is turned into an empty string below.
        int pipeFds[2];
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
        std::unique_ptr<EventLog::Sink> sink = EventLog::MakeSyslogSink(c.socketPath->c_str(), pipeFds[1]);
        sink->Write({"Test Source", EventLog::EVENTLOG_ERROR_TYPE, 0xC0020004, "The run folder /x cannot be used.\r\n"});
        char buffer[256];
        ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), c.expected) << *c.socketPath;
        close(pipeFds[0]);
        close(pipeFds[1]);
    }
    close(daemon);
    // Closing a bound socket leaves its file behind, and rmdir needs an empty folder.
    unlink(listening.c_str());
    rmdir(folder);
}

}  // namespace
