// Calls the bridge's method through slot 7 of the raw vtable, seeing only the
// object's address: the three IUnknown and four IDispatch slots come first.
#include "com/ComModuleFixture.h"
#include "com/ISornCOM.h"
#include "interfaces/Sorn_Interfaces.h"

#include <cstring>

using namespace Com;

TEST_F(ComModule, MethodIsTheEighthSlot) {
    void* object = nullptr;
    ASSERT_EQ(CoCreateInstance(SornCOM::CLSID_CSornCOM, nullptr, CLSCTX_INPROC_SERVER, SornCOM::IID_ISornCOM, &object),
              S_OK);
    using EntryPointSlot = HRESULT (*)(void*, ULONG, ULONG*, std::uint8_t*, std::uint8_t*);
    using ReleaseSlot = ULONG (*)(void*);
    using CountSlot = HRESULT (*)(void*, std::uint32_t*);
    void** vtable = *static_cast<void***>(object);

    std::uint32_t count = 0;
    EXPECT_EQ(reinterpret_cast<CountSlot>(vtable[3])(object, &count), S_OK);  // GetTypeInfoCount
    EXPECT_EQ(count, 1u);

    Sorn_TEntryPointOut1 record{};
    ULONG actual = 0;
    auto entry = reinterpret_cast<EntryPointSlot>(vtable[7]);
    EXPECT_EQ(entry(object, 0x01010000, &actual, nullptr, reinterpret_cast<std::uint8_t*>(&record)), S_OK);
    EXPECT_EQ(actual, 0x01010208u);
    EXPECT_EQ(record.uStatus, 2009u);
    EXPECT_EQ(entry(object, 0x02000000, &actual, nullptr, reinterpret_cast<std::uint8_t*>(&record)), S_FALSE);

    EXPECT_EQ(reinterpret_cast<ReleaseSlot>(vtable[2])(object), 0u);  // Release
}
