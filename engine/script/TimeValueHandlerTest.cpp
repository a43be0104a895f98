// Time values, conditions and repeats.
#include "engine/script/internal/TimeValueHandler.h"

#include "engine/script/internal/ParseCases.h"

#include <gtest/gtest.h>

#include <string>

namespace Sorn_Engine_ns {
namespace {

// Object o with start +1 s and a duration of 1 s, then `body`.
std::string Timed(const std::string& body) {
    // The plus sign makes the start relative and the bare 1 counts as one second, so the dump
    // shows relative 1000 for both. With these two fixed, the cases differ only in what `body`
    // adds.
    return InObject("<start_time>+00:00:01</start_time><duration>1</duration>" + body);
}

// The dump of a Timed object whose body adds nothing. Cases with a faulty body expect exactly this
// text, which shows that the start and duration survive while the faulty element leaves no trace.
const std::string kTimedHead =
    ObjectHead("      start relative 1000\n      end undefined 0\n      duration relative 1000\n");

// One alternative at `indent` blanks with its four bounds and extra lines
// (already indented) after them.
std::string Alternative(int indent, const std::string& beforeAbs, const std::string& afterAbs,
                        const std::string& beforeRel, const std::string& afterRel, const std::string& extra = "") {
    // The pad is the column of the "alternative" line itself; its bounds go two blanks deeper.
    // Under a when it is 8, under a repeat's until it is 10.
    std::string pad(static_cast<std::size_t>(indent), ' ');
    const std::string none = "undefined 0";
    // An empty `v` prints as an undefined bound, so a case spells out only the bounds it sets.
    auto bound = [&](const char* name, const std::string& v) {
        return pad + "  " + name + " " + (v.empty() ? none : v) + "\n";
    };
    // The dump is compared as text, so the four bounds have to come in this order, with event
    // names after them.
    return pad + "alternative\n" + bound("before-absolute", beforeAbs) + bound("after-absolute", afterAbs) +
           bound("before-relative", beforeRel) + bound("after-relative", afterRel) + extra;
}

// The state line is indented by 8 blanks to match alternatives built with an indent of 8.
// Alternatives come before the state, whatever their number.
std::string When(const std::string& alternatives, const std::string& state = "s") {
    return "      when\n" + alternatives + "        state \"" + state + "\"\n";
}

TEST(WhenHandler, ConditionsAndTheirBounds) {
    // Each case is a label, a script and its expected dump. Joined conditions narrow one
    // alternative: before 10 s and before 5 s leave 5000, after 1 s and after 4 s leave 4000. Only
    // "or" starts a second alternative. Signed times land in the relative bounds, while unsigned
    // times, plain numbers and forever land in the absolute ones.
    ExpectDumps({
        {"several before bounds keep the earliest",
         Timed("<when>before +00:00:10 and before +00:00:05 then <state>s</state></when>"),
         kTimedHead + When(Alternative(8, "", "", "relative 5000", ""))},
        {"several after bounds keep the latest",
         Timed("<when>after 00:00:01 and after 00:00:04 <state>s</state></when>"),
         kTimedHead + When(Alternative(8, "", "plain 4000", "", ""))},
        {"a bare time is a before bound", Timed("<when>+00:00:03 <state>s</state></when>"),
         kTimedHead + When(Alternative(8, "", "", "relative 3000", ""))},
        {"a number is seconds of the plain kind", Timed("<when>after 30 <state>s</state></when>"),
         kTimedHead + When(Alternative(8, "", "plain 30000", "", ""))},
        {"names and negated names",
         Timed("<when>x not y <state>s</state></when>"),
         kTimedHead + When(Alternative(8, "", "", "", "", "          event-on \"x\"\n          event-off \"y\"\n"))},
        {"alternatives joined by or, in order",
         Timed("<when>after +00:00:02 or x then <state>s</state></when>"),
         kTimedHead + When(Alternative(8, "", "", "", "relative 2000") +
                           Alternative(8, "", "", "", "", "          event-on \"x\"\n"))},
        {"a clause of actions only", Timed("<when><location>e</location></when>"),
         kTimedHead + "      when\n        location\n          place \"e\"\n"},
        {"random bounds that are equal give the bound",
         Timed("<when>before random 00:00:01 00:00:01 <state>s</state></when>"),
         kTimedHead + When(Alternative(8, "plain 1000", "", "", ""))},
        {"forever is a bound that is not relative", Timed("<when>before forever <state>s</state></when>"),
         kTimedHead + When(Alternative(8, "forever 0", "", "", ""))},
    });
}

TEST(WhenHandler, FaultyConditionsBuildNothing) {
    // The first body has a complete condition but neither state nor location, so no clause is ever
    // created. The others put WhenHandler into its error state, after which the state element that
    // follows is skipped as well.
    const char* bodies[] = {
        "<when>after +00:00:02</when>",               // no action part
        "<when>and x <state>s</state></when>",        // "and" with nothing before it
        "<when>x +00:00:03 <state>s</state></when>",  // a time right after a complete condition
        "<when>then <state>s</state></when>",         // "then" with no condition
        "<when>not and x <state>s</state></when>",    // two operators
    };
    // Only the clause is dropped. The object keeps its start and duration, so the dump is the bare
    // head, and the body is printed on failure to tell the cases apart.
    for (const char* body : bodies) EXPECT_EQ(DumpScript(Timed(body)), kTimedHead) << body;
    // Words after the action part began are no longer conditions.
    EXPECT_EQ(DumpScript(Timed("<when>x or <state>s</state> y</when>")),
              kTimedHead + When(Alternative(8, "", "", "", "", "          event-on \"x\"\n")));
}

TEST(TimeValueHandler, NotationsOfOneTime) {
    // Puts `value` in place of the whole start time; the duration stays at 1 s so that the object
    // is otherwise the same in each case.
    auto start = [](const std::string& value) {
        return InObject("<start_time>" + value + "</start_time><duration>1</duration>");
    };
    // Counterpart of `start`: takes the kind and milliseconds expected for the start, such as
    // "plain 3000" for the script value 3.
    auto head = [](const std::string& startTime) {
        return ObjectHead("      start " + startTime + "\n      end undefined 0\n      duration relative 1000\n");
    };
    // The notation decides the kind: a bare number or an unsigned clock time is plain, a plus sign
    // or "now" is relative, and forever is a kind of its own. Random cases use equal bounds, or
    // bounds that cannot be combined, so that their result is fixed and can be compared as text.
    ExpectDumps({
        {"a number is seconds", start("3"), head("plain 3000")},
        {"now", start("now"), head("relative 0")},
        {"forever", start("forever"), head("forever 0")},
        {"a later forever does not change a complete time", start("+00:00:05 forever"), head("relative 5000")},
        {"the first time element counts",
         InObject("<start_time>+00:00:02</start_time><start_time>+00:00:07</start_time><duration>1</duration>"),
         head("relative 2000")},
        {"random between equal bounds", start("random 1 1"), head("plain 1000")},
        {"centre-weighted random between equal bounds", start("normal_random now now"), head("relative 0")},
        {"random with one bound gives that bound", start("random +00:00:02"), head("relative 2000")},
        {"random bounds of disagreeing kinds give the first", start("random 00:00:02 +00:00:09"), head("plain 2000")},
        {"an empty element sets nothing",
         InObject("<start_time></start_time><start_time>+00:00:04</start_time><duration>1</duration>"),
         head("relative 4000")},
    });
}

TEST(TimeValueHandler, RandomTimesFallBetweenTheirBounds) {
    for (const char* kind : {"random", "normal_random"}) {
        // Each round parses the script again and so draws a new time. One draw could land in range
        // by chance, so 50 are made for each distribution.
        for (int round = 0; round < 50; ++round) {
            std::string script =
                InObject(std::string("<start_time>") + kind + " 00:00:01 00:00:05</start_time><duration>1</duration>");
            std::string dump = DumpScript(script);
            std::size_t at = dump.find("start plain ");
            // This must stop the test: with npos, the offset below would wrap around and the
            // number would be read from an unrelated place.
            ASSERT_NE(at, std::string::npos) << dump;
            // "start plain " is 12 characters long, so the number begins at at + 12; stoul stops
            // at the first character that is not a digit.
            unsigned long ms = std::stoul(dump.substr(at + 12));
            // Both bounds belong to the allowed range: 1 s and 5 s are 1000 and 5000 ms.
            EXPECT_GE(ms, 1000u) << kind;
            EXPECT_LE(ms, 5000u) << kind;
        }
    }
}

TEST(RepeatHandler, RepeatsAndTheirFaults) {
    // The event's time is written without a plus sign, yet is expected as relative 1000.
    const std::string gapEvent = "        at-gap\n          event \"e\" relative 1000\n";
    // A count of 0 in the dump stands for a repeat without limit, which needs an until part.
    // Faults such as a gap before the count, a second count or a count left open drop the whole
    // repeat and keep the object. A later repeat does not replace the first, and a duration inside
    // a repeat ends it and still sets the object's own duration.
    ExpectDumps({
        {"count, gap and gap action",
         Timed("<repeat><count>3<gap>2</gap><at_gap><event>e 00:00:01</event></at_gap></count></repeat>"),
         kTimedHead + "      repeat\n        count 3\n        gap relative 2000\n" + gapEvent},
        {"gap times in order, each made relative",
         Timed("<repeat><count>2<gap>+00:00:01 00:00:02 random 3 3</gap></count></repeat>"),
         kTimedHead + "      repeat\n        count 2\n        gap relative 1000\n        gap relative 2000\n"
                      "        gap relative 3000\n"},
        {"an until part and no count: no limit",
         Timed("<repeat><until>after +00:00:10</until></repeat>"),
         kTimedHead + "      repeat\n        count 0\n        until\n" +
             Alternative(10, "", "", "", "relative 10000")},
        {"a count alone still repeats", Timed("<repeat><count>4</count></repeat>"),
         kTimedHead + "      repeat\n        count 4\n"},
        {"an empty count builds nothing", Timed("<repeat><count></count></repeat>"), kTimedHead},
        {"gap before count", Timed("<repeat><gap>2</gap><count>3</count></repeat>"), kTimedHead},
        {"a second count", Timed("<repeat><count>3</count><count>4</count></repeat>"), kTimedHead},
        {"a count never closed", Timed("<repeat><count>3<gap>2</gap></repeat>"), kTimedHead},
        {"an until without a complete condition", Timed("<repeat><until>after</until></repeat>"), kTimedHead},
        {"the first repeat counts",
         Timed("<repeat><count>2</count></repeat><repeat><count>5<gap>1</gap></count></repeat>"),
         kTimedHead + "      repeat\n        count 2\n"},
        {"a duration closes the repeat and reaches the object",
         InObject("<start_time>+00:00:01</start_time><repeat><count>2</count><duration>1</duration></repeat>"),
         kTimedHead + "      repeat\n        count 2\n"},
    });
}

}  // namespace
}  // namespace Sorn_Engine_ns
