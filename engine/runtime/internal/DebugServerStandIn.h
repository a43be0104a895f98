// The statistics registry keeps a reference on the holder of the general
// library's debug server, which the engine never instantiates. Until a debug
// server can be attached, this empty class takes its place in that holder: no
// operation creates one, so the registry's link stays null and nothing is
// published.
#pragma once

namespace Sorn_Engine_ns {

class DebugServerStandIn {};

}  // namespace Sorn_Engine_ns
