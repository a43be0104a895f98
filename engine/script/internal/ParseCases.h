// Helpers for the parser and handler tests: parse a script text, and wrap a
// snippet in the elements around it so that a case shows only what it is
// about.
#pragma once

#include "engine/script/RecordDump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Sorn_Engine_ns {

// The dump heading of `<experience>e<fragment>f ...`.
inline const std::string kExperienceHead =
    "experience \"e\"\n  level not-given\n  exclusive not-given\n  fragment \"f\"\n";

// `body` inside an experience fragment.
inline std::string InFragment(const std::string& body) {
    return "<sorn><experience>e<fragment>f " + body + "</fragment></experience></sorn>";
}

// `body` inside an object o with state on and location n, which are complete
// with a start and a duration given in `body`.
inline std::string InObject(const std::string& body) {
    return InFragment("<object>o<state>on</state><location>n</location>" + body + "</object>");
}

// The dump lines of object o built by InObject, up to and including its
// location, for `importance`, start, end and duration lines given.
inline std::string ObjectHead(const std::string& times, const std::string& importance = "50331648") {
    return kExperienceHead + "    object \"o\"\n      importance " + importance + "\n" + times +
           "      state \"on\"\n      location\n        place \"n\"\n";
}

struct DumpCase {
    const char* name;
    std::string script;
    std::string expected;
};

inline void ExpectDumps(const std::vector<DumpCase>& cases) {
    for (const DumpCase& c : cases) {
        EXPECT_EQ(DumpScript(c.script), c.expected) << c.name << "\nscript: " << c.script;
    }
}

}  // namespace Sorn_Engine_ns
