/* The public header from C: the slot layout that C callers see is the one the
 * library fills. Opens the core through the one export and calls through
 * every slot that needs no router. */
#include "interfaces/Sorn_Interfaces.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;
#define CHECK(c)                                                    \
    do {                                                            \
        if (!(c)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #c); \
            ++failures;                                             \
        }                                                           \
    } while (0)

int main(void) {
    uint32_t actual = 0;
    Sorn_TEntryPointOut1 out;
    Sorn_ICore1_1* core;
    Sorn_ICore1_0* core10;
    Sorn_IEngineList1_1* list = NULL;

    /* Slot positions as C sees them. */
    CHECK(offsetof(Sorn_ICore1_1, Release) == 0);
    CHECK(offsetof(Sorn_ICore1_1, OpenServiceControl) == 12 * sizeof(void*));
    CHECK(offsetof(Sorn_ICore1_0, OpenControlHostList) == 10 * sizeof(void*));
    CHECK(offsetof(Sorn_IInfo1_1, GetVersion) == 3 * sizeof(void*));
    CHECK(offsetof(Sorn_IEngineClient1_1, Reserved12) == 12 * sizeof(void*));
    CHECK(offsetof(Sorn_IDebugClient1_1, DisableDataPush) == 13 * sizeof(void*));
    CHECK(offsetof(Sorn_TEntryPointOut1, pfnRelease) == 2 * sizeof(void*));

    memset(&out, 0xAB, sizeof out);
    CHECK(Sorn_EntryPoint(0x01010100u, &actual, NULL, (uint8_t*)&out) != 0);
    CHECK(actual == SORN_INTERFACES_VERSION);
    CHECK(out.uStatus == Sorn_Status_OK);
    CHECK(out.pvInterface != NULL && out.pfnRelease != NULL);
    if (out.uStatus != Sorn_Status_OK) return 1;
    core = (Sorn_ICore1_1*)out.pvInterface;

    CHECK(strcmp(core->GetVersionString(core), SORN_INTERFACES_VERSION_TEXT) == 0);
    CHECK(strcmp(core->GetStatusText(core, 2015), "Sorn System is installed but not running") == 0);
    CHECK(strcmp(core->GetStatusText(core, 3000), "Function not supported") == 0);
    CHECK(core->Reserved3(core) == Sorn_Status_FunctionNotSupported);
    core->Reserved4(core);
    CHECK(core->OpenEngineList(core, NULL, "app", "1", 100) == Sorn_Status_InvalidParameters);
    (void)list;

    {
        /* Entries kept by the caller; the table itself goes with the core. */
        Sorn_TStatus1 (*reserved3)(Sorn_ICore1_1*) = core->Reserved3;
        const char* (*version)(Sorn_ICore1_1*) = core->GetVersionString;
        core->Release(core);
        out.pfnRelease(); /* the last use: everything is deleted */
        /* The released table is stale now. */
        CHECK(reserved3(core) == Sorn_Status_InvalidParameters);
        CHECK(strcmp(version(core), "") == 0);
    }

    /* Version 1.0. */
    memset(&out, 0, sizeof out);
    CHECK(Sorn_EntryPoint(0x01000300u, NULL, NULL, (uint8_t*)&out) != 0);
    CHECK(out.uStatus == Sorn_Status_OK);
    if (out.uStatus == Sorn_Status_OK) {
        Sorn_IDebugServer1_1* debug = (Sorn_IDebugServer1_1*)&out; /* any non-null value */
        core10 = (Sorn_ICore1_0*)out.pvInterface;
        CHECK(strcmp(core10->GetStatusText(core10, 2015), "Function not supported") == 0);
        CHECK(core10->OpenDebugServer(core10, &debug, "x", "y", 100) == Sorn_Status_FunctionNotSupported);
        CHECK(debug == NULL);
        core10->Release(core10);
        out.pfnRelease();
    }

    /* Unknown major version: false, record untouched. */
    memset(&out, 0x5A, sizeof out);
    CHECK(Sorn_EntryPoint(0x02000000u, &actual, NULL, (uint8_t*)&out) == 0);
    CHECK(((unsigned char*)&out)[0] == 0x5A);
    return failures == 0 ? 0 : 1;
}
