// Forked jobs: one thread each, known by a job id that is never reused while
// the process lives (0 means no job).
#pragma once

#include "platform/Export.h"

namespace Sorn_Sys {

// Values in alphabetical order of their names.
enum ForkJob_Priority : int {  // any int may arrive: unknown values mean normal
    FJ_ABOVE_NORMAL = 0,
    FJ_BELOW_NORMAL = 1,
    FJ_HIGHEST = 2,
    FJ_IDLE = 3,
    FJ_LOWEST = 4,
    FJ_NORMAL = 5,
    FJ_TIME_CRITICAL = 6,
};

enum WFJ_ReturnType { WFJ_FINISHED = 0, WFJ_TIMEOUT = 1 };

// Starts `fn(arg)` on a new thread; its id, or 0 when no thread could be made.
// The priority is applied as far as the process may (raising it needs
// privileges and is skipped without them).
SORN_PLATFORM_API unsigned ForkJob(unsigned (*fn)(void*), void* arg, ForkJob_Priority priority);
// Waits up to `ms` (0xFFFFFFFF: for ever) for the job to end. WFJ_FINISHED
// when it has ended (the job is then forgotten) or is not known.
SORN_PLATFORM_API WFJ_ReturnType WaitForForkedJob(unsigned job, unsigned ms);
// A thread cannot be ended safely from outside: the job is left to run to its
// end (it can still be waited for) and the result is false.
SORN_PLATFORM_API bool KillJob(unsigned job);
// The calling thread's job id (threads not started as jobs get one too).
SORN_PLATFORM_API unsigned GetCurrentJobid();
// Blocks the calling thread for `ms` milliseconds (0xFFFFFFFF: for ever).
SORN_PLATFORM_API void Wait(unsigned ms);

}  // namespace Sorn_Sys
