#include "engine/runtime/IdleMemory.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace Sorn_Engine_ns {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;  // the sanitizer's heap, not the C library's
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

// The number of heaps (arenas) the C library's allocator reports.
int HeapCount() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out) return -1;
    malloc_info(0, out);
    std::fclose(out);
    int count = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++count;
    std::free(text);
    return count;
}

// With the engine's heap settings made first, a thread that allocates uses
// the one main arena rather than an arena of its own. Run in a fresh process:
// the arena limit only counts before the first thread of a process allocates.
TEST(IdleMemory, EveryThreadOfTheEngineAllocatesFromTheOneHeap) {
    if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator has no arenas";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetUpEngineHeap();
            std::thread([] {
                void* volatile p = std::malloc(100);
                std::free(p);
            }).join();
            std::_Exit(HeapCount() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Free chunks in the middle of the heap (a live block above them keeps the
// heap's top from shrinking) give their whole pages back.
TEST(IdleMemory, TheHeapsFreePagesGoBack) {
    if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own pages";
    constexpr int kBlocks = 8000;  // small blocks, from the heap rather than mappings: about 2 MB
    std::vector<char*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
        blocks.push_back(static_cast<char*>(std::malloc(256)));
        std::memset(blocks.back(), 0x5A, 256);
    }
    void* above = std::malloc(256);
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto low = reinterpret_cast<std::uintptr_t>(*std::min_element(blocks.begin(), blocks.end()));
    const auto high = reinterpret_cast<std::uintptr_t>(*std::max_element(blocks.begin(), blocks.end()));
    const std::uintptr_t from = (low + page - 1) & ~(page - 1);
    const std::uintptr_t to = high & ~(page - 1);
    ASSERT_GT(to, from + 64 * page);
    auto resident = [&] {
        std::vector<unsigned char> in((to - from) / page);
        if (mincore(reinterpret_cast<void*>(from), to - from, in.data()) != 0) return -1.0;
        return static_cast<double>(std::count_if(in.begin(), in.end(), [](unsigned char v) { return v & 1; })) /
               static_cast<double>(in.size());
    };
    for (char* b : blocks) std::free(b);
    EXPECT_GT(resident(), 0.9);  // free, but still resident
    GiveBackIdleMemory();
    EXPECT_LT(resident(), 0.05);
    std::free(above);
}

}  // namespace
}  // namespace Sorn_Engine_ns
