/*
 * Tests the system helpers (executable directory, heap blocks, last error text) and the
 * reference-counted holder of the debug output. The directory is compared with one worked out here
 * independently from the same link.
 */
#include "platform/SysUtil.h"
#include "platform/DebugOut.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace {

std::string ExeDirectory() {
    char path[PATH_MAX];
    // readlink adds no terminating NUL, so one byte is kept free for it; a failed call leaves an
    // empty string.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    std::string s(path);
    return s.substr(0, s.rfind('/'));
}

TEST(SysUtil, ModuleDirectoryIsTheExecutablesDirectory) {
    char buffer[PATH_MAX];
    ASSERT_TRUE(Sorn_Sys::GetModuleDirectory(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), ExeDirectory());
    EXPECT_NE(buffer[std::strlen(buffer) - 1], '/');
}

TEST(SysUtil, ModuleDirectoryRefusesABufferTooShort) {
    const std::string dir = ExeDirectory();
    // The 8 spare bytes of 'x' lie beyond the size passed in, so the string stays in bounds while
    // the size limit is tested.
    std::string buffer(dir.size() + 8, 'x');
    // Exactly enough for the text and its NUL works; one less does not, and
    // nothing beyond the buffer is written.
    ASSERT_TRUE(Sorn_Sys::GetModuleDirectory(buffer.data(), static_cast<unsigned short>(dir.size() + 1)));
    EXPECT_EQ(std::string(buffer.c_str()), dir);
    buffer.assign(dir.size() + 8, 'x');
    EXPECT_FALSE(Sorn_Sys::GetModuleDirectory(buffer.data(), static_cast<unsigned short>(dir.size())));
    // The refused call must not have written even the terminating NUL.
    EXPECT_EQ(buffer[dir.size()], 'x');
    EXPECT_FALSE(Sorn_Sys::GetModuleDirectory(buffer.data(), 0));
    EXPECT_FALSE(Sorn_Sys::GetModuleDirectory(nullptr, 100));
}

TEST(SysUtil, HeapBlocksAndFixedMemoryFree) {
    void* p = Sorn_Sys::Alloc(100);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, 100);
    Sorn_Sys::Free(p);
    // A request for 0 bytes still yields a block that has to be freed.
    void* empty = Sorn_Sys::Alloc(0);
    EXPECT_NE(empty, nullptr);
    Sorn_Sys::Free(empty);
    std::uint64_t free = 0;
    Sorn_Sys::MemoryFree(free);
    EXPECT_EQ(free, 0xDEADBEEFu);
}

TEST(SysUtil, LastErrorText) {
    // Set by hand, because the text depends on whatever errno holds at the call.
    errno = 0;
    EXPECT_EQ(Sorn_Sys::Sorn_GetLastErrorString(), "");
    errno = ENOENT;
    EXPECT_EQ(Sorn_Sys::Sorn_GetLastErrorString(), std::strerror(ENOENT));
}

TEST(DebugOut, LibraryHoldsTheInstanceAndReportDiscards) {
    auto& holder = Sorn_Sys::Static<Sorn_Sys::DebugOut>::v_pThis;
    holder.Acquire();
    Sorn_Sys::DebugOut& out = holder.Get();
    // Were this taken as the format, its conversions would read arguments that were never passed.
    const char* outside = "%s%s%n";  // outside text is an argument, never the format
    out.Report("%s", outside);
    out << "ignored";
    out.TimeStamp();
    holder.Release();
    // The library's own use keeps it alive.
    EXPECT_NO_THROW(holder.Get());
}

// Two acquires need two releases: the object survives the first with the same address and is gone
// after the second.
TEST(DebugOut, HolderDeletesAtLastReleaseAndThrowsWhenEmpty) {
    Sorn_Sys::RefCountedPtr<Sorn_Sys::DebugOut> holder;
    EXPECT_THROW(holder.Get(), std::logic_error);
    holder.Acquire();
    holder.Acquire();
    Sorn_Sys::DebugOut* first = &holder.Get();
    holder.Release();
    EXPECT_EQ(&holder.Get(), first);
    holder.Release();
    EXPECT_THROW(holder.Get(), std::logic_error);
    holder.Release();  // one too many: nothing happens
    EXPECT_THROW(holder.Get(), std::logic_error);
}

}  // namespace
