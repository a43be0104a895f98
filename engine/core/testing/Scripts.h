// Script texts for the engine core's tests and benchmark.
#pragma once

#include <string>

namespace Sorn_Engine_ns::scripts {

// A device section: one fragment "f" with one capability per entry of
// `capabilities`, each "name:type:place[:effect]".
std::string Device(const std::string& name, const std::string& capabilities, const std::string& extra = "");
// An experience section of one fragment holding `objects` (object elements).
std::string Experience(const std::string& name, const std::string& objects, const std::string& head = "");
// An object at `place` with `state`, starting now, running `timing` (the
// duration, end and repeat elements; "forever" by default).
std::string Object(const std::string& name, const std::string& state, const std::string& place,
                   const std::string& timing = "<duration>forever</duration>", const std::string& start = "now");
// A media section of one fragment holding `content` (assets, effects).
std::string Media(const std::string& name, const std::string& content, const std::string& head = "");
std::string Asset(const std::string& name, const std::string& state, const std::string& type,
                  const std::string& values);
std::string Effect(const std::string& name, const std::string& state, const std::string& type,
                   const std::string& value, const std::string& parameters = "");
inline std::string Sorn(const std::string& body) { return "<sorn>" + body + "</sorn>"; }

}  // namespace Sorn_Engine_ns::scripts
