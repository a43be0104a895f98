/*
 * Builds script texts by joining strings, wrapping each name and value in an element and nesting
 * the pieces. Callers work from the inside out: the elements from Object go into Experience, those
 * from Asset and Effect into Media, and the finished sections into Sorn's root element. Nothing is
 * parsed or checked here, so an argument's text reaches the script verbatim.
 */
#include "engine/core/testing/Scripts.h"

#include <sstream>

namespace Sorn_Engine_ns::scripts {

namespace {
std::string Tag(const std::string& tag, const std::string& text) { return "<" + tag + ">" + text + "</" + tag + ">"; }
}  // namespace

std::string Device(const std::string& name, const std::string& capabilities, const std::string& extra) {
    std::string s = "<device>" + Tag("name", name) + extra + "<fragment>" + Tag("name", "f");
    std::stringstream list(capabilities);
    std::string item;
    // An empty list yields no item and so a fragment without capabilities, while an empty entry
    // between two commas still makes a capability with empty elements.
    while (std::getline(list, item, ',')) {
        std::stringstream parts(item);
        std::string cap, type, place, effect;
        std::getline(parts, cap, ':');
        std::getline(parts, type, ':');
        std::getline(parts, place, ':');
        // For "a:b:c" the third read reaches the end of the text, so this one fails, effect stays
        // empty and no effect element is written.
        std::getline(parts, effect, ':');
        s += "<capability>" + Tag("name", cap) + Tag("type", type) + Tag("location", place) +
             (effect.empty() ? "" : Tag("effect", effect)) + "</capability>";
    }
    return s + "</fragment></device>";
}

std::string Experience(const std::string& name, const std::string& objects, const std::string& head) {
    return "<experience>" + Tag("name", name) + head + "<fragment>" + Tag("name", "f") + objects +
           "</fragment></experience>";
}

std::string Object(const std::string& name, const std::string& state, const std::string& place,
                   const std::string& timing, const std::string& start) {
    // The timing argument holds whole elements rather than a value, so it goes in without a tag of
    // its own.
    return "<object>" + Tag("name", name) + Tag("state", state) + Tag("location", place) + Tag("start_time", start) +
           timing + "</object>";
}

std::string Media(const std::string& name, const std::string& content, const std::string& head) {
    return "<media>" + Tag("name", name) + head + "<fragment>" + Tag("name", "f") + content + "</fragment></media>";
}

std::string Asset(const std::string& name, const std::string& state, const std::string& type,
                  const std::string& values) {
    return "<asset>" + Tag("name", name) + Tag("state", state) + Tag("type", type) + values + "</asset>";
}

std::string Effect(const std::string& name, const std::string& state, const std::string& type,
                   const std::string& value, const std::string& parameters) {
    return "<effect>" + Tag("name", name) + Tag("state", state) + Tag("type", type) + Tag("value", value) +
           parameters + "</effect>";
}

}  // namespace Sorn_Engine_ns::scripts
