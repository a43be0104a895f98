// Stands in for the client interface library in the bridge's tests while that
// library is not part of the build: the entry point's version negotiation,
// with a root table that is only an address.
#include "interfaces/Sorn_Interfaces.h"

#include <cstring>

namespace {
int g_uses = 0;
void ReleaseStub() { --g_uses; }
void ReleaseRoot(Sorn_ICore1_1*) {}
Sorn_ICore1_1 MakeRoot() {
    Sorn_ICore1_1 root{};
    root.Release = &ReleaseRoot;
    return root;
}
Sorn_ICore1_1 g_root = MakeRoot();
}  // namespace

extern "C" __attribute__((visibility("default"))) Sorn_TBool Sorn_EntryPoint(uint32_t uVersion,
                                                                             uint32_t* puActualVersion,
                                                                             uint8_t*, uint8_t* pvOutData) {
    if (puActualVersion) *puActualVersion = SORN_INTERFACES_VERSION;
    const uint32_t major = uVersion >> 16;
    if (major != 0x0100 && major != 0x0101) return 0;
    if (!pvOutData) return 1;
    Sorn_TEntryPointOut1 out{};
    const uint32_t needed = major == 0x0101 ? 0x100u : 0x300u;
    if ((uVersion & needed) != needed) {
        out.uStatus = Sorn_Status_IncompatibleVersion;
    } else {
        ++g_uses;
        out.uStatus = Sorn_Status_OK;
        out.pvInterface = &g_root;
        out.pfnRelease = &ReleaseStub;
    }
    std::memcpy(pvOutData, &out, sizeof out);
    return 1;
}
