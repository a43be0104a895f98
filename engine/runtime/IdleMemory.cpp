#include "engine/runtime/IdleMemory.h"

#include "engine/runtime/MemServer.h"

#include <malloc.h>

namespace Sorn_Engine_ns {

void SetUpEngineHeap() {
    // A refusal leaves the arenas as they are: more resident memory, nothing worse.
    mallopt(M_ARENA_MAX, 1);
}

void GiveBackIdleMemory() {
    if (MemServer* pool = GetMemServer()) pool->GiveBackIdlePages();
    malloc_trim(0);
}

}  // namespace Sorn_Engine_ns
