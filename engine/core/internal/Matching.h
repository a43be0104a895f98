// Job distribution: per dirty location, each capability gets the best-scoring
// object as its job.
#pragma once

#include "engine/core/internal/Tracks.h"

namespace Sorn_Engine_ns {

class SpaceLocation;

struct Job {
    SpaceLocation* location = nullptr;
    ObjectTrack* object = nullptr;
    PDeque<NameHandle> states;
    std::uint32_t priority = kNoPriority;
};

void JobDistribution(SpaceLocation& location);

}  // namespace Sorn_Engine_ns
