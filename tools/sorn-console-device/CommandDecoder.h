// Reads a device command message (a sequence of typed records) into one
// line of text, field by field: switches, targets, timings, assets and
// effects. Bytes from the engine are never trusted: every length is checked
// and unprintable bytes are shown escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ConsoleDevice {

// The message as one line, records separated by "; ". A record that does not
// fit what is left of the message ends the line with "malformed record".
std::string DecodeCommand(const std::uint8_t* data, std::size_t size);

}  // namespace ConsoleDevice
