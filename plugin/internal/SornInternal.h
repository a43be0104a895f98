// Internals of the channel class that the unit tests reach.
#pragma once

namespace Sorn_Plugin {

// Releases the library and lets it be created again (tests only: the
// plug-in itself creates it at most once per process).
void ResetSornForTesting();
// The Rumble mode child's value as an effect index.
int RumbleModeFromChild(float value);

}  // namespace Sorn_Plugin
