// Keeping the engine process's resident memory to what it holds: the pool's
// free blocks and the process heap's free chunks give their pages back to the
// kernel once they have stayed free for a while.
#pragma once

namespace Sorn_Engine_ns {

// The process heap's settings for the engine program, made first thing in
// main, before any thread starts: every thread allocates from the one main
// arena. The parser and its records use the process heap, on whichever thread
// parses; with an arena per thread, each parsing thread would keep the top of
// its own arena resident (GiveBackIdleMemory can give back the top of the
// main arena only), so the engine's resident memory would follow the peaks
// of several heaps rather than what the heap holds.
void SetUpEngineHeap();

// Gives back the pages of the pool's blocks that have stayed free since the
// previous call (MemServer::GiveBackIdlePages) and the whole free pages of the
// process heap, its top included. The scheduling loop calls it on a period.
void GiveBackIdleMemory();

}  // namespace Sorn_Engine_ns
