/* The plug-in's effect library: a manager of lights, fans and rumblers at
 * named locations that keeps them as script objects in the engine and sends
 * what changed in one script per flush. Plain C tables; every function takes
 * its table pointer first. Statuses: the kdm_Status values below. */
#ifndef SORN_PLUGIN_KDM_H
#define SORN_PLUGIN_KDM_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum kdm_Status {
    KDM_OK = 0,
    KDM_SEND_FAILED = 2,      /* the engine client failed a send */
    KDM_NO_DEVICE = 3,        /* no device at that location */
    KDM_BAD_ARGUMENT = 4,     /* a required argument is null or zero */
    KDM_NO_MEMORY = 5,
    KDM_NO_LIBRARY = 6,       /* the client interface library is unavailable */
    KDM_LIBRARY_REFUSED = 7,  /* reached, but it refused (a version was reported) */
    KDM_NO_ENGINE = 8,        /* reached, but no engine connection exists */
    KDM_TIMED_OUT = 9         /* the engine client reported a time-out */
};

typedef struct kdm_Config {
    uint32_t lightCount;
    uint32_t fanCount;
    uint32_t rumblerCount;
    const char** lightLocations;
    const char** fanLocations;
    const char** rumblerLocations;
    const char* applicationName;
    const char* versionText; /* may be null */
} kdm_Config;

/* Used only when both functions are given; else the process heap. */
typedef struct kdm_Allocator {
    void* (*allocate)(uint32_t bytes);
    void (*free)(void* block);
} kdm_Allocator;

typedef struct Ikdm_Light Ikdm_Light;
typedef struct Ikdm_Fan Ikdm_Fan;
typedef struct Ikdm_Rumbler Ikdm_Rumbler;
typedef struct Ikdm_Movie Ikdm_Movie;
typedef struct Ikdm Ikdm;

struct Ikdm {
    /* 0 */ void (*Release)(Ikdm* self);                      /* retracts everything, frees the manager */
    /* 1 */ int (*GetLight)(Ikdm* self, const char* location, Ikdm_Light** out);
    /* 2 */ int (*GetFan)(Ikdm* self, const char* location, Ikdm_Fan** out);
    /* 3 */ int (*GetRumbler)(Ikdm* self, const char* location, Ikdm_Rumbler** out);
    /* 4 */ int (*Update)(Ikdm* self, uint64_t nowMs);       /* samples the due kinds of devices */
    /* 5 */ int (*Flush)(Ikdm* self);                        /* sends what changed in one script */
    /* 6 */ int (*RunScript)(Ikdm* self, const char* text, uint32_t length, uint32_t timeoutMs);
    /* 7 */ int (*CreateMovie)(Ikdm* self, const void* startScript, uint32_t startLength, const void* endScript,
                               uint32_t endLength, Ikdm_Movie** out);
    /* 8 */ int (*GetInfo)(Ikdm* self, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d);
    /* 9 */ int (*GetStatus)(Ikdm* self);
};

struct Ikdm_Light {
    /* 0 */ void (*SetColor)(Ikdm_Light* self, float r, float g, float b);
    /* 1 */ void (*GetColor)(Ikdm_Light* self, float* r, float* g, float* b);
    /* 2 */ void (*SetFadeTime)(Ikdm_Light* self, float seconds);
    /* 3 */ void (*GetFadeTime)(Ikdm_Light* self, float* seconds);
    /* 4 */ int (*GetLocation)(Ikdm_Light* self, uint32_t capacity, char* buffer, uint32_t* length);
    /* 5 */ bool (*IsEnabled)(Ikdm_Light* self);
    /* 6 */ int (*Enable)(Ikdm_Light* self, int unused);     /* gives the previous state */
};

struct Ikdm_Fan {
    /* 0 */ void (*SetIntensity)(Ikdm_Fan* self, float intensity);
    /* 1 */ void (*GetIntensity)(Ikdm_Fan* self, float* intensity);
    /* 2 */ int (*GetLocation)(Ikdm_Fan* self, uint32_t capacity, char* buffer, uint32_t* length);
    /* 3 */ bool (*IsEnabled)(Ikdm_Fan* self);
    /* 4 */ int (*Enable)(Ikdm_Fan* self, int unused);
};

struct Ikdm_Rumbler {
    /* 0 */ void (*SetEffect)(Ikdm_Rumbler* self, const char* name); /* null: no effect */
    /* 1 */ int (*GetEffect)(Ikdm_Rumbler* self, uint32_t capacity, char* buffer);
    /* 2 */ void (*SetPeriod)(Ikdm_Rumbler* self, float seconds);
    /* 3 */ void (*GetPeriod)(Ikdm_Rumbler* self, float* seconds);
    /* 4 */ void (*SetIntensity)(Ikdm_Rumbler* self, float intensity);
    /* 5 */ void (*Reserved5)(Ikdm_Rumbler* self);
    /* 6 */ int (*GetLocation)(Ikdm_Rumbler* self, uint32_t capacity, char* buffer, uint32_t* length);
    /* 7 */ bool (*IsEnabled)(Ikdm_Rumbler* self);
    /* 8 */ int (*Enable)(Ikdm_Rumbler* self, int unused);
};

struct Ikdm_Movie {
    /* 0 */ void (*SetFrozen)(Ikdm_Movie* self, bool on);
    /* 1 */ void (*IsFrozen)(Ikdm_Movie* self, char* out);
    /* 2 */ void (*SetSuspended)(Ikdm_Movie* self, bool on);
    /* 3 */ void (*IsSuspended)(Ikdm_Movie* self, char* out);
    /* 4 */ void (*Update)(Ikdm_Movie* self, float nowSeconds); /* keeps the engine clock with the playback */
    /* 5 */ void (*Release)(Ikdm_Movie* self);                 /* sends the end script, frees the movie */
};

/* Creates the manager. *out is set also for statuses 6, 7 and 8 (an inert
 * manager that the caller releases). */
int kdm_Create(Ikdm** out, const kdm_Config* config, const kdm_Allocator* allocator);

#ifdef __cplusplus
}
#endif

#endif
