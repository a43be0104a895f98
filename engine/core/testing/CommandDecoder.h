// Reads device command messages back into lines, one per record (a record
// and its continuation records make one line):
//   on | off
//   target device="lamp" capability="colour"
//   timing object=1 elapsed=250
//   asset object=1 age=250 values=["red.png","x"]
//   effect id=2 name="strobe" params=["rate=4"]
// A malformed message gives a line starting with "error:".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Sorn_Engine_ns {

std::vector<std::string> DecodeDeviceCommand(const std::vector<std::uint8_t>& message);
// The lines joined by "; ".
std::string DecodeLine(const std::vector<std::uint8_t>& message);

}  // namespace Sorn_Engine_ns
