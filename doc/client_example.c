/*
 * client_example.c: the smallest complete client of the Sorn system, in C99.
 * One process plays both parts that doc/ClientGuide.md describes:
 *
 *   - an application: it finds the engine of space 1 (the router starts one
 *     when none runs) and sends a script that asks for the state "on" and
 *     gives it a green light;
 *   - a device driver: it opens a device on the same space, announces one
 *     light capability in a <device> script, and reads the command messages
 *     that the engine sends it.
 *
 * It prints every record it receives and exits 0 once its light is on with a
 * colour, 1 when something failed or nothing came within ten seconds.
 *
 * Build (the header's folder, the library, and where to find it at run time):
 *   cc -std=c99 -pedantic -I<include folder> client_example.c \
 *      -L<library folder> -lSorn_Interfaces -lpthread -Wl,-rpath,<library folder>
 */
#define _POSIX_C_SOURCE 200809L

#include <Sorn_Interfaces.h>

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define TIMEOUT_MS 10000u

/* The device's capabilities: one light that covers every place. */
static const char kDeviceScript[] =
    "<sorn><device><name>example_lamp</name>"
    "<device_command_version>1.0.0</device_command_version>"
    "<fragment><name>lamp</name>"
    "<capability><name>light</name><type>light</type><location>everywhere</location></capability>"
    "</fragment></device></sorn>";

/* The application's script: an object in the state "on" for ten seconds, and
 * a light asset that gives that state its colour. */
static const char kScript[] =
    "<sorn>"
    "<experience><name>welcome</name><fragment><name>hall</name>"
    "<object><name>greeting</name><state>on</state><location>everywhere</location>"
    "<start_time>+00:00:00</start_time><duration>+00:00:10</duration></object>"
    "</fragment></experience>"
    "<media><name>welcome_light</name><fragment><name>hall</name>"
    "<asset><name>green</name><type>light</type><state>on</state><value>green</value></asset>"
    "</fragment></media>"
    "</sorn>";

/* What the device has seen, shared with the library's worker thread. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static int g_lit = 0;
static Sorn_IDevice1_1* g_device = NULL;

static uint16_t U16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

/* Prints the records of one command message; true when it switches the light
 * on with an asset (its colour). Every length is checked: the bytes come from
 * another process. */
static int PrintRecords(const uint8_t* data, uint32_t size) {
    uint32_t at = 0;
    int on = 0, colour = 0;
    while (size - at >= 4) {
        const uint16_t type = U16(data + at), length = U16(data + at + 2);
        const uint8_t* payload = data + at + 4;
        if (length > size - at - 4) break;
        if (type == 0 && length == 2) {
            on = U16(payload) == 1;
            printf("device: %s\n", on ? "on" : "off");
        } else if (type == 3 && length >= 12 && U16(payload + 8) > 0) {
            /* object id, age, count, then the first description string */
            const uint16_t n = U16(payload + 10);
            if (n <= length - 12) {
                printf("device: asset \"%.*s\"\n", (int)n, (const char*)(payload + 12));
                colour = 1;
            }
        } else {
            printf("device: record of type %u, %u bytes\n", (unsigned)type, (unsigned)length);
        }
        at += 4u + length;
    }
    return on && colour;
}

/* Runs on the library's worker thread: one command message. */
static void OnCommand(Sorn_IStreamIn1_1* stream, void* context) {
    uint8_t buffer[4096];
    uint32_t got = 0;
    Sorn_TStatus1 r;
    (void)context;
    /* A message longer than the buffer would come in several reads (1001
     * while more follows); this device's messages are short. */
    r = g_device->Read(g_device, stream, buffer, sizeof buffer, &got, 1000);
    stream->Release(stream);
    if (r != Sorn_Status_OK) return;
    if (PrintRecords(buffer, got)) {
        pthread_mutex_lock(&g_lock);
        g_lit = 1;
        pthread_cond_signal(&g_changed);
        pthread_mutex_unlock(&g_lock);
    }
}

static void OnLost(uint32_t reserved, void* context) {
    (void)reserved;
    printf("%s: connection lost\n", (const char*)context);
}

static int WaitForLight(void) {
    struct timespec until;
    int lit, r = 0;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += TIMEOUT_MS / 1000;
    pthread_mutex_lock(&g_lock);
    while (!g_lit && r != ETIMEDOUT) r = pthread_cond_timedwait(&g_changed, &g_lock, &until);
    lit = g_lit;
    pthread_mutex_unlock(&g_lock);
    return lit;
}

int main(void) {
    Sorn_TEntryPointOut1 entry;
    uint32_t version = 0;
    Sorn_ICore1_1* core;
    Sorn_IEngineList1_1* engines = NULL;
    Sorn_IEngineClient1_1* engine = NULL;
    Sorn_IDeviceList1_1* devices = NULL;
    Sorn_IStreamOut1_1* out = NULL;
    Sorn_TStatus1 r;
    uint32_t written = 0;
    int lit = 0;

    memset(&entry, 0, sizeof entry);
    if (!Sorn_EntryPoint(SORN_INTERFACES_REQUEST_1_1, &version, NULL, (uint8_t*)&entry) ||
        entry.uStatus != Sorn_Status_OK) {
        fprintf(stderr, "client_example: version 1.1 refused (status %u)\n", (unsigned)entry.uStatus);
        return 1;
    }
    core = (Sorn_ICore1_1*)entry.pvInterface;

    /* The application: its source lives while the engine client is open. */
    r = core->OpenEngineList(core, &engines, "client_example", "1.0", TIMEOUT_MS);
    if (r == Sorn_Status_OK) r = engines->ConnectEngine(engines, 1, 0, &engine, TIMEOUT_MS);
    if (r != Sorn_Status_OK) {
        fprintf(stderr, "client_example: no engine: %s\n", core->GetStatusText(core, r));
        goto done;
    }
    engine->Info->SetConnectionLostCallback(engine->Info, OnLost, (void*)"engine");
    printf("application: connected to %s %s\n", engine->Info->GetName(engine->Info),
           engine->Info->GetVersion(engine->Info));

    /* The device: it joins the space the application's connection made. */
    r = core->OpenDeviceList(core, &devices, "client_example", "1.0", TIMEOUT_MS);
    if (r == Sorn_Status_OK) r = devices->OpenDevice(devices, 1, &g_device, TIMEOUT_MS);
    if (r != Sorn_Status_OK) {
        fprintf(stderr, "client_example: no device: %s\n", core->GetStatusText(core, r));
        goto done;
    }
    g_device->SetDataCallback(g_device, OnCommand, NULL);
    r = g_device->BeginScript(g_device, &out);
    if (r == Sorn_Status_OK)
        r = g_device->Write(g_device, out, kDeviceScript, (uint32_t)strlen(kDeviceScript), &written, TIMEOUT_MS);
    if (r == Sorn_Status_OK) r = out->Send(out, TIMEOUT_MS);
    if (out != NULL) out->Release(out);
    if (r != Sorn_Status_OK) {
        fprintf(stderr, "client_example: device script: %s\n", core->GetStatusText(core, r));
        goto done;
    }

    /* OK means the script was handed over, not that the engine liked it. */
    r = engine->SendScript(engine, kScript, (uint32_t)strlen(kScript), 0, 0, TIMEOUT_MS);
    if (r != Sorn_Status_OK) {
        fprintf(stderr, "client_example: send script: %s\n", core->GetStatusText(core, r));
        goto done;
    }
    printf("application: script sent\n");

    lit = WaitForLight();
    if (!lit) fprintf(stderr, "client_example: the light did not come on within %u ms\n", TIMEOUT_MS);
    else printf("device: the light is on\n");

done:
    /* The device first, so that no command arrives while the rest goes. */
    if (g_device != NULL) g_device->Release(g_device);
    if (devices != NULL) devices->Release(devices);
    if (engine != NULL) engine->Release(engine);
    if (engines != NULL) engines->Release(engines);
    core->Release(core);
    entry.pfnRelease();
    return lit ? 0 : 1;
}
