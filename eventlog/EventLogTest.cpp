/*
 * Checks the formatting of message texts on its own, then the whole path from a registered source
 * to an installed sink. The second test depends on its order: one good report, one with an unknown
 * id, and one after deregistration, of which only the first may reach the sink.
 */
#include "eventlog/EventLog.h"

#include <gtest/gtest.h>

#include <cerrno>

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
    // Static, since the source keeps the table's address rather than a copy.
    static const EventLog::MessageTable table{messages, 2};
    EventLog::TestSink sink;
    EventLog::SourceHandle h = EventLog::RegisterEventSource("Test Source", table);
    ASSERT_NE(h, 0u);
    const char* strings[] = {"12", "Stop Event"};
    EXPECT_TRUE(EventLog::ReportEvent(h, EventLog::EVENTLOG_ERROR_TYPE, 0, 0xC0020004, strings, 2));
    // The handle is good but 0x1 is not in the table, so the failure is ENOENT and nothing is
    // written.
    EXPECT_FALSE(EventLog::ReportEvent(h, EventLog::EVENTLOG_ERROR_TYPE, 0, 0x1, strings, 2));
    EXPECT_EQ(errno, ENOENT);
    EventLog::DeregisterEventSource(h);
    // This id is in the table; the call fails because the handle is gone.
    EXPECT_FALSE(EventLog::ReportEvent(h, EventLog::EVENTLOG_INFORMATION_TYPE, 0, 0x40020021, nullptr, 0));
    std::vector<EventLog::Event> events = sink.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, "Test Source");
    EXPECT_EQ(events[0].type, EventLog::EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(events[0].text, "Failed to create the Stop Event event, error 12.\r\n");
}

}  // namespace
