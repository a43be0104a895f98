// Golden texts of the tests: files of "key<TAB>text" lines, written by hand
// from the script pieces, and the parser check that every text passes the
// engine's parser with nothing dropped.
#pragma once

#include "engine/script/RecordDump.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace Sorn_Plugin::test {

inline std::map<std::string, std::string> LoadGolden(const std::string& file) {
    std::map<std::string, std::string> out;
    std::ifstream in(std::string(SORN_PLUGIN_TESTDATA) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
}

// "== key" headed blocks.
inline std::map<std::string, std::string> LoadDumps(const std::string& file) {
    std::map<std::string, std::string> out;
    std::ifstream in(std::string(SORN_PLUGIN_TESTDATA) + "/" + file);
    std::string line, key;
    while (std::getline(in, line)) {
        if (line.rfind("== ", 0) == 0)
            key = line.substr(3);
        else if (!key.empty())
            out[key] += line + "\n";
    }
    return out;
}

inline std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Words of every element `tag` of the text (a retract lists fragments by
// name, a state list several states).
inline std::size_t CountWords(const std::string& text, const std::string& tag) {
    std::size_t n = 0;
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    for (auto at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        const auto end = text.find(close, at);
        std::istringstream words(text.substr(at + open.size(), end - at - open.size()));
        std::string w;
        while (words >> w) ++n;
    }
    return n;
}

inline std::size_t CountRecords(const std::string& dump, const std::string& record) {
    std::size_t n = 0;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        const auto first = line.find_first_not_of(' ');
        if (first != std::string::npos && line.compare(first, record.size() + 1, record + " ") == 0) ++n;
    }
    return n;
}

// A full script passes the parser with every element it holds in the dump.
// Fragments count by element, except inside retracts, which list names.
inline void ExpectParsedWhole(const std::string& script, const std::string& label) {
    const std::string dump = Sorn_Engine_ns::DumpScript(script);
    ASSERT_NE(dump, "(nothing)\n") << label;
    const std::size_t retractNames = [&] {
        std::size_t n = 0;
        for (auto at = script.find("<retract>"); at != std::string::npos; at = script.find("<retract>", at + 1)) {
            const auto end = script.find("</retract>", at);
            n += CountWords(script.substr(at, end - at), "fragment");
        }
        return n;
    }();
    const std::size_t retractElements = [&] {
        std::size_t n = 0;
        for (auto at = script.find("<retract>"); at != std::string::npos; at = script.find("<retract>", at + 1)) {
            const auto end = script.find("</retract>", at);
            n += Count(script.substr(at, end - at), "<fragment>");
        }
        return n;
    }();
    EXPECT_EQ(CountRecords(dump, "fragment"), Count(script, "<fragment>") - retractElements + retractNames) << label;
    EXPECT_EQ(CountRecords(dump, "asset"), Count(script, "<asset>")) << label;
    EXPECT_EQ(CountRecords(dump, "effect"), Count(script, "<effect>")) << label;
    EXPECT_EQ(CountRecords(dump, "object"), Count(script, "<object>")) << label;
    EXPECT_EQ(CountRecords(dump, "type"), Count(script, "<type>")) << label;
    EXPECT_EQ(CountRecords(dump, "value"), Count(script, "<value>")) << label;
    EXPECT_EQ(CountRecords(dump, "parameter"), Count(script, "<parameter>")) << label;
    EXPECT_EQ(CountRecords(dump, "shareable"), Count(script, "<shareable>")) << label;
    EXPECT_EQ(CountRecords(dump, "state"), CountWords(script, "state")) << label;
    EXPECT_EQ(CountRecords(dump, "place"), CountWords(script, "location")) << label;
    EXPECT_EQ(CountRecords(dump, "retract"), Count(script, "<retract>") * 1) << label;
}

// A fragment goes into the engine inside the media of a flush.
inline std::string InMedia(const std::string& fragment) {
    return "<sorn><version>1.0.0</version><media>Quayside_Tour_RT_M" + fragment + "</media></sorn>";
}

}  // namespace Sorn_Plugin::test
