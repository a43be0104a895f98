/*
 * Drives the entry function directly, without the C wrapper, and checks three things together: the
 * returned bool, the status record and the use count. The count and the connection manager belong
 * to the whole process, so a test must give back each use it gained, and each one ends by
 * expecting a count of zero. Roots that are not released one by one are left for the last library
 * release to close.
 */
#include "interfaces/EntryPoint.h"
#include "interfaces/InterfacesTestSupport.h"

#include <cstring>

namespace Sorn_Interfaces {
namespace {

using EntryPointTest = FakeNetTest;

// The low half of the version is tested as a bit mask, not as a number: major 0x0101 needs bit
// 0x100, so 0x0300 passes while 0x0208 fails; major 0x0100 needs both bits of 0x300, so 0x0100
// alone gives 2009.
TEST_F(EntryPointTest, VersionRules) {
    struct Case {
        std::uint32_t version;
        bool result;
        std::uint32_t status;  // 0: record untouched
        bool table;
    } cases[] = {
        {0x01010100, true, 1000, true},  {0x01000300, true, 1000, true},  {0x01010300, true, 1000, true},
        {0x01010208, true, 2009, false},  // the library's own number lacks bit 0x100
        {0x01010000, true, 2009, false}, {0x01000100, true, 2009, false}, {0x01000200, true, 2009, false},
        {0x02000000, false, 0, false},   {0x01020100, false, 0, false},   {0x00000000, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        Sorn_TEntryPointOut1 out;
        std::memset(&out, 0x5A, sizeof out);
        std::uint32_t actual = 0;
        const std::int32_t usesBefore = LibraryUses();
        EXPECT_EQ(EntryPoint(c.version, &actual, reinterpret_cast<std::uint8_t*>(&out)), c.result);
        // Expected for refused versions too, because the entry function writes it before it looks
        // at the major number.
        EXPECT_EQ(actual, 0x01010208u);
        if (c.status == 0) {
            EXPECT_EQ(reinterpret_cast<unsigned char*>(&out)[0], 0x5A);
            EXPECT_EQ(LibraryUses(), usesBefore);
            continue;
        }
        EXPECT_EQ(out.uStatus, c.status);
        EXPECT_EQ(out.pvInterface != nullptr, c.table);
        EXPECT_EQ(out.pfnRelease != nullptr, c.table);
        EXPECT_EQ(LibraryUses(), usesBefore + (c.table ? 1 : 0));
        if (c.table) {
            auto* core = static_cast<Sorn_ICore1_1*>(out.pvInterface);  // slot 0 is Release in both
            // The root goes first: the use given back next may be the last one, and that deletes
            // the objects together with their tables.
            core->Release(core);
            out.pfnRelease();
        }
    }
    EXPECT_EQ(LibraryUses(), 0);
}

TEST_F(EntryPointTest, NullActualVersionIsAllowedAndNullOutDataAddsNoUse) {
    Sorn_TEntryPointOut1 out{};
    EXPECT_TRUE(EntryPoint(0x01010100, nullptr, reinterpret_cast<std::uint8_t*>(&out)));
    EXPECT_EQ(out.uStatus, 1000u);
    auto* core = static_cast<Sorn_ICore1_1*>(out.pvInterface);
    core->Release(core);
    out.pfnRelease();
    std::uint32_t actual = 0;
    EXPECT_FALSE(EntryPoint(0x01010100, &actual, nullptr));
    EXPECT_EQ(actual, 0x01010208u);
    EXPECT_EQ(LibraryUses(), 0);
}

TEST_F(EntryPointTest, TheLastReleaseEndsTheManagerAndExtraReleasesDoNothing) {
    Sorn_TEntryPointOut1 a{}, b{};
    ASSERT_TRUE(EntryPoint(0x01010100, nullptr, reinterpret_cast<std::uint8_t*>(&a)));
    ASSERT_TRUE(EntryPoint(0x01000300, nullptr, reinterpret_cast<std::uint8_t*>(&b)));
    EXPECT_EQ(a.pfnRelease, b.pfnRelease);
    ProbeObject* open = new ProbeObject;  // an object still open at the last release
    const auto manager = ConnectionManager::Existing();
    ASSERT_TRUE(manager);
    a.pfnRelease();
    EXPECT_EQ(ConnectionManager::Existing(), manager);  // not the first release
    // The counter is static and runs on across tests, so only its difference counts.
    const int destroyedBefore = ProbeObject::destroyed;
    b.pfnRelease();
    EXPECT_EQ(ConnectionManager::Existing(), nullptr);
    EXPECT_EQ(ProbeObject::destroyed, destroyedBefore + 1);  // closed and deleted
    (void)open;
    // More releases than opens: the count stays at 0 and nothing ends twice.
    b.pfnRelease();
    a.pfnRelease();
    EXPECT_EQ(LibraryUses(), 0);
    // A later call starts over.
    Sorn_TEntryPointOut1 c{};
    ASSERT_TRUE(EntryPoint(0x01010100, nullptr, reinterpret_cast<std::uint8_t*>(&c)));
    EXPECT_EQ(c.uStatus, 1000u);
    EXPECT_EQ(LibraryUses(), 1);
    // The root was not released by itself; this last use closes it.
    c.pfnRelease();
    EXPECT_EQ(LibraryUses(), 0);
}

}  // namespace
}  // namespace Sorn_Interfaces
