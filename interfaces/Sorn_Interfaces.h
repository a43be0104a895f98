/*
 * Sorn client interface library: the one exported entry point and every table
 * of C function pointers that it hands out.
 *
 * A caller asks Sorn_EntryPoint for the root table of the version it was
 * written against (Sorn_ICore1_1 or Sorn_ICore1_0) and reaches everything else
 * through it. Every interface pointer is the address of a table; the first
 * argument of every entry is that pointer. Results are public status numbers
 * (Sorn_TStatus1). A pointer that this library never handed out gives
 * Sorn_Status_InvalidParameters (2002), the empty text for text getters, false
 * for boolean entries and nothing for the others. A released pointer answers
 * Sorn_Status_NotAvailable (2010) at once, while the object winds down, and
 * like a foreign pointer (2002) once the library has deleted it a little
 * later; nothing is sent either way.
 *
 * Time-outs (every uTimeOutMs, of type Sorn_TTimeOutMs) are milliseconds for
 * the whole call: values under 64 count as 64 ms, and 0xFFFFFFFF waits without
 * limit. An entry that waits for nothing (a stream's Send and Cancel) does not
 * use it.
 *
 * Booleans are 32 bits wide (Sorn_TBool) in every entry and callback, so that
 * both sides of a call always agree on the function type.
 *
 * Plain C99; includable from C++.
 */
#ifndef SORN_INTERFACES_H
#define SORN_INTERFACES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(SORN_INTERFACES_BUILD)
#define SORN_INTERFACES_EXPORT __attribute__((visibility("default")))
#else
#define SORN_INTERFACES_EXPORT
#endif

/* ---------------------------------------------------------------------------
 * Basic types
 * ------------------------------------------------------------------------- */

/* A 32-bit boolean: 0 false, anything else true. */
typedef uint32_t Sorn_TBool;

/* A public status number; the values are those of Sorn_TStatus1_Values. */
typedef uint32_t Sorn_TStatus1;

/* A time-out in milliseconds for the whole call: under 64 counts as 64 ms,
 * 0xFFFFFFFF waits without limit. */
typedef uint32_t Sorn_TTimeOutMs;

enum Sorn_TStatus1_Values {
    Sorn_Status_OK = 1000,                     /* "OK" */
    Sorn_Status_MoreDataAvailable = 1001,      /* "More data available" */
    Sorn_Status_InterfaceUnavailable = 2000,   /* "Interface unavailable" */
    Sorn_Status_TimeOut = 2001,                /* "Time out" */
    Sorn_Status_InvalidParameters = 2002,      /* "Invalid parameters" */
    Sorn_Status_InsufficientMemory = 2003,     /* "Insufficient memory" */
    Sorn_Status_Cancelled = 2004,              /* "Cancelled" */
    Sorn_Status_NotConnected = 2005,           /* "Not connected" */
    Sorn_Status_FunctionNotSupported = 2006,   /* "Function not supported" */
    Sorn_Status_Stopped = 2007,                /* "Stopped" */
    Sorn_Status_DataFault = 2008,              /* "Data fault" */
    Sorn_Status_IncompatibleVersion = 2009,    /* "Incompatible version" */
    Sorn_Status_NotAvailable = 2010,           /* "Not available" */
    Sorn_Status_NotInstalled = 2011,           /* "Sorn System, or Sorn Device Driver, not installed" */
    Sorn_Status_UnknownVersion = 2012,         /* "Unknown version" */
    Sorn_Status_AlreadyInProgress = 2013,      /* "Already in progress" */
    Sorn_Status_InternalError = 2014,          /* "Internal error" */
    Sorn_Status_InstalledButNotRunning = 2015  /* "Sorn System is installed but not running" (1.1 only) */
};

/* Version words: one byte per number, most significant first. */
#define SORN_INTERFACES_VERSION 0x01010208u      /* the library's own version */
#define SORN_INTERFACES_VERSION_TEXT "1.1.2.8 Final (2007-10-10) Retail"
#define SORN_INTERFACES_REQUEST_1_1 0x01010100u  /* what callers of this system ask for */
#define SORN_INTERFACES_REQUEST_1_0 0x01000300u  /* a 1.0 caller (needs bits 0x100 and 0x200) */

/* Kind of a debug item; only the low byte travels. Groups are 3, items 2. */
typedef uint32_t Sorn_TDebugItem1_1;

/* One debug item as the publisher hands it to the library and as a debug
 * client reads it back (16 bytes on 32-bit builds, 24 on 64-bit). */
typedef struct Sorn_TDebugItemInfo1_1 {
    const char* pcName;          /* item name (travels cut to 30 characters) */
    Sorn_TDebugItem1_1 uType;    /* item kind */
    uint32_t uUID;               /* item id, never 0 */
    uint32_t uParentUID;         /* parent's id, 0 = none */
} Sorn_TDebugItemInfo1_1;

/* Table types, declared ahead so that entries can name each other. */
typedef struct Sorn_ICore1_1 Sorn_ICore1_1;
typedef struct Sorn_ICore1_0 Sorn_ICore1_0;
typedef struct Sorn_IInfo1_1 Sorn_IInfo1_1;
typedef struct Sorn_IStreamOut1_1 Sorn_IStreamOut1_1;
typedef struct Sorn_IStreamIn1_1 Sorn_IStreamIn1_1;
typedef struct Sorn_IEngineList1_1 Sorn_IEngineList1_1;
typedef struct Sorn_IEngineClient1_1 Sorn_IEngineClient1_1;
typedef struct Sorn_IEngineServer1_1 Sorn_IEngineServer1_1;
typedef struct Sorn_IApplicationClient1_1 Sorn_IApplicationClient1_1;
typedef struct Sorn_IDeviceClient1_1 Sorn_IDeviceClient1_1;
typedef struct Sorn_IDeviceList1_1 Sorn_IDeviceList1_1;
typedef struct Sorn_IDevice1_1 Sorn_IDevice1_1;
typedef struct Sorn_IDebugServer1_1 Sorn_IDebugServer1_1;
typedef struct Sorn_IDebugClientList1_1 Sorn_IDebugClientList1_1;
typedef struct Sorn_IDebugClient1_1 Sorn_IDebugClient1_1;
typedef struct Sorn_IResultList1_1 Sorn_IResultList1_1;
typedef struct Sorn_IControlHostServer1_1 Sorn_IControlHostServer1_1;
typedef struct Sorn_IControlHostList1_1 Sorn_IControlHostList1_1;
typedef struct Sorn_IControlHost1_1 Sorn_IControlHost1_1;
typedef struct Sorn_IServiceControl1_1 Sorn_IServiceControl1_1;

/* ---------------------------------------------------------------------------
 * Entry point
 * ------------------------------------------------------------------------- */

/* Ends one use of the library; the last one stops its background threads.
 * Release the root table (slot 0) first. */
typedef void (*Sorn_TReleaseLibrary1)(void);

/* Outcome of a call of Sorn_EntryPoint for a known version. On 64-bit builds
 * the two pointers are pointer-sized (the record is 24 bytes, not 12). */
typedef struct Sorn_TEntryPointOut1 {
    Sorn_TStatus1 uStatus;           /* 1000, or why no table was handed out */
    void* pvInterface;               /* the root table: Sorn_ICore1_1* or Sorn_ICore1_0* */
    Sorn_TReleaseLibrary1 pfnRelease; /* ends this use of the library; null on failure */
} Sorn_TEntryPointOut1;

/* Always stores the library version at *puActualVersion (when given). Returns
 * false for a version other than 1.0 and 1.1 (the out record untouched) and
 * for a null pvOutData (there is nowhere to put the outcome); otherwise true,
 * with the outcome in the Sorn_TEntryPointOut1 at pvOutData. pvInData is not
 * read. */
SORN_INTERFACES_EXPORT Sorn_TBool Sorn_EntryPoint(uint32_t uVersion, uint32_t* puActualVersion,
                                                  uint8_t* pvInData, uint8_t* pvOutData);

/* ---------------------------------------------------------------------------
 * Callbacks. Every callback runs on the library's worker thread, never on the
 * caller's; the library holds none of its locks while one runs and ignores
 * whatever a callback does on its way out.
 * ------------------------------------------------------------------------- */

/* Info: the connection to the peer (or the router) is gone. The number carries
 * no meaning. Called at most once per info object. */
typedef void (*Sorn_TConnectionLostCallback1_1)(uint32_t uReserved, void* pvContext);

/* Engine server: the router asks whether a space (a 16-bit id) can be served;
 * answer with Sorn_IEngineServer1_1.ReplyCreateSpace. */
typedef void (*Sorn_TCreateSpaceCallback1_1)(uint32_t uSpaceId, void* pvContext);
/* Engine server: a device connected; the callee now owns the client. */
typedef void (*Sorn_TDeviceConnectionCallback1_1)(Sorn_IDeviceClient1_1* pClient, void* pvContext);
/* Engine server: an application connected; the callee now owns the client. */
typedef void (*Sorn_TApplicationConnectionCallback1_1)(Sorn_IApplicationClient1_1* pClient,
                                                       void* pvContext);

/* Application or device client: a script arrived; the callee owns the stream,
 * reads the text through the client's Read and releases it. */
typedef void (*Sorn_TScriptCallback1_1)(Sorn_IStreamIn1_1* pScript, uint64_t uTimeMs,
                                        Sorn_TBool bAbsolute, void* pvContext);
/* Application client: set the source's time. */
typedef void (*Sorn_TSetTimeCallback1_1)(uint64_t uTimeMs, void* pvContext);
/* Application client: the time is asked for; answer with ReplyTime. */
typedef void (*Sorn_TGetTimeCallback1_1)(void* pvContext);
/* Application client: the end of time is asked for; answer with ReplyEndOfTime. */
typedef void (*Sorn_TGetEndOfTimeCallback1_1)(void* pvContext);
/* Application client: freeze on (true) or off. */
typedef void (*Sorn_TFreezeCallback1_1)(Sorn_TBool bOn, void* pvContext);
/* Application client: suspend on (true) or off. */
typedef void (*Sorn_TSuspendCallback1_1)(Sorn_TBool bOn, void* pvContext);
/* Application client: speed as numerator and denominator (16-bit values). */
typedef void (*Sorn_TSetSpeedCallback1_1)(uint32_t uNumerator, uint32_t uDenominator, void* pvContext);

/* Device list: an engine serves this space. */
typedef void (*Sorn_TSpaceCallback1_1)(uint16_t uSpaceId, void* pvContext);
/* Device: command bytes arrived; the callee owns the stream and releases it. */
typedef void (*Sorn_TDeviceDataCallback1_1)(Sorn_IStreamIn1_1* pData, void* pvContext);

/* Debug server: fill the item list through WriteItemList on this stream, then
 * Send and Release it. */
typedef void (*Sorn_TPullItemListCallback1_1)(Sorn_IStreamOut1_1* pOut, void* pvContext);
/* Debug server: write the data of one item through Write, then Send and Release. */
typedef void (*Sorn_TPullItemDataCallback1_1)(uint32_t uUID, Sorn_IStreamOut1_1* pOut, void* pvContext);

/* Debug client list: a debug client connected; the callee owns it. */
typedef void (*Sorn_TDebugClientCallback1_1)(Sorn_IDebugClient1_1* pClient, void* pvContext);
/* Debug client: data of one item arrived; the callee owns the stream. */
typedef void (*Sorn_TItemDataCallback1_1)(uint32_t uUID, Sorn_IStreamIn1_1* pData, void* pvContext);
/* Debug client: the server's item list changed. */
typedef void (*Sorn_TItemListChangedCallback1_1)(void* pvContext);

/* Control host server or list: a pipe is connected; the callee owns it. */
typedef void (*Sorn_TControlHostCallback1_1)(Sorn_IControlHost1_1* pHost, void* pvContext);
/* Control host: a message arrived; the callee owns the stream. */
typedef void (*Sorn_TControlHostDataCallback1_1)(Sorn_IStreamIn1_1* pData, void* pvContext);

/* ---------------------------------------------------------------------------
 * Core
 * ------------------------------------------------------------------------- */

/* The root table of version 1.1. The Open entries take (table, out table,
 * name, version, time-out ms); a null name or version counts as "". */
struct Sorn_ICore1_1 {
    /* 0: closes the core; what it opened stays open */
    void (*Release)(Sorn_ICore1_1* pThis);
    /* 1: "1.1.2.8 Final (2007-10-10) Retail" */
    const char* (*GetVersionString)(Sorn_ICore1_1* pThis);
    /* 2: the text of a status number (1.1 form); never empty */
    const char* (*GetStatusText)(Sorn_ICore1_1* pThis, Sorn_TStatus1 uStatus);
    /* 3: 2006 */
    Sorn_TStatus1 (*Reserved3)(Sorn_ICore1_1* pThis);
    /* 4: does nothing */
    void (*Reserved4)(Sorn_ICore1_1* pThis);
    /* 5: an application's engine list, registered with the router */
    Sorn_TStatus1 (*OpenEngineList)(Sorn_ICore1_1* pThis, Sorn_IEngineList1_1** ppOut, const char* pcName,
                                    const char* pcVersion, Sorn_TTimeOutMs uTimeOutMs);
    /* 6: a debug server endpoint for a publisher of debug items */
    Sorn_TStatus1 (*OpenDebugServer)(Sorn_ICore1_1* pThis, Sorn_IDebugServer1_1** ppOut, const char* pcName,
                                     const char* pcVersion, Sorn_TTimeOutMs uTimeOutMs);
    /* 7: a device driver's device list, registered with the router */
    Sorn_TStatus1 (*OpenDeviceList)(Sorn_ICore1_1* pThis, Sorn_IDeviceList1_1** ppOut, const char* pcName,
                                    const char* pcVersion, Sorn_TTimeOutMs uTimeOutMs);
    /* 8: a debugging tool's list of debug clients */
    Sorn_TStatus1 (*OpenDebugClientList)(Sorn_ICore1_1* pThis, Sorn_IDebugClientList1_1** ppOut,
                                         const char* pcName, const char* pcVersion, Sorn_TTimeOutMs uTimeOutMs);
    /* 9: the engine's server endpoint, registered with the router as the engine */
    Sorn_TStatus1 (*OpenEngineServer)(Sorn_ICore1_1* pThis, Sorn_IEngineServer1_1** ppOut, const char* pcName,
                                      const char* pcVersion, Sorn_TTimeOutMs uTimeOutMs);
    /* 10: a controller's list of control hosts */
    Sorn_TStatus1 (*OpenControlHostList)(Sorn_ICore1_1* pThis, Sorn_IControlHostList1_1** ppOut,
                                         const char* pcName, const char* pcVersion, Sorn_TTimeOutMs uTimeOutMs);
    /* 11: a host program's control host server */
    Sorn_TStatus1 (*OpenControlHostServer)(Sorn_ICore1_1* pThis, Sorn_IControlHostServer1_1** ppOut,
                                           const char* pcName, const char* pcVersion, Sorn_TTimeOutMs uTimeOutMs);
    /* 12: service control, to add or remove device-driver services */
    Sorn_TStatus1 (*OpenServiceControl)(Sorn_ICore1_1* pThis, Sorn_IServiceControl1_1** ppOut,
                                        const char* pcName, const char* pcVersion, Sorn_TTimeOutMs uTimeOutMs);
};

/* The root table of version 1.0: slots 0 to 10 of version 1.1. Status texts
 * and failures are of the 1.0 form (no 2015); OpenDebugServer,
 * OpenDebugClientList, OpenEngineServer and OpenControlHostList give 2006. */
struct Sorn_ICore1_0 {
    /* 0: closes the core; what it opened stays open */
    void (*Release)(Sorn_ICore1_0* pThis);
    /* 1: "1.1.2.8 Final (2007-10-10) Retail" */
    const char* (*GetVersionString)(Sorn_ICore1_0* pThis);
    /* 2: the text of a status number (1.0 form); never empty */
    const char* (*GetStatusText)(Sorn_ICore1_0* pThis, Sorn_TStatus1 uStatus);
    /* 3: 2006 */
    Sorn_TStatus1 (*Reserved3)(Sorn_ICore1_0* pThis);
    /* 4: does nothing */
    void (*Reserved4)(Sorn_ICore1_0* pThis);
    /* 5: an application's engine list (2005 when the system is not running) */
    Sorn_TStatus1 (*OpenEngineList)(Sorn_ICore1_0* pThis, Sorn_IEngineList1_1** ppOut, const char* pcName,
                                    const char* pcVersion, Sorn_TTimeOutMs uTimeOutMs);
    /* 6: 2006 in this version */
    Sorn_TStatus1 (*OpenDebugServer)(Sorn_ICore1_0* pThis, Sorn_IDebugServer1_1** ppOut, const char* pcName,
                                     const char* pcVersion, Sorn_TTimeOutMs uTimeOutMs);
    /* 7: a device driver's device list (2005 when the system is not running) */
    Sorn_TStatus1 (*OpenDeviceList)(Sorn_ICore1_0* pThis, Sorn_IDeviceList1_1** ppOut, const char* pcName,
                                    const char* pcVersion, Sorn_TTimeOutMs uTimeOutMs);
    /* 8: 2006 in this version */
    Sorn_TStatus1 (*OpenDebugClientList)(Sorn_ICore1_0* pThis, Sorn_IDebugClientList1_1** ppOut,
                                         const char* pcName, const char* pcVersion, Sorn_TTimeOutMs uTimeOutMs);
    /* 9: 2006 in this version */
    Sorn_TStatus1 (*OpenEngineServer)(Sorn_ICore1_0* pThis, Sorn_IEngineServer1_1** ppOut, const char* pcName,
                                      const char* pcVersion, Sorn_TTimeOutMs uTimeOutMs);
    /* 10: 2006 in this version */
    Sorn_TStatus1 (*OpenControlHostList)(Sorn_ICore1_0* pThis, Sorn_IControlHostList1_1** ppOut,
                                         const char* pcName, const char* pcVersion, Sorn_TTimeOutMs uTimeOutMs);
};

/* Identity of the peer (after a connection is made) and loss reporting. It has
 * no Release: it lives and dies with the object whose Info it is. */
struct Sorn_IInfo1_1 {
    /* 0: report a lost connection once through fn (null: stop reporting) */
    void (*SetConnectionLostCallback)(Sorn_IInfo1_1* pThis, Sorn_TConnectionLostCallback1_1 pfnLost,
                                      void* pvContext);
    /* 1: name (at most 255 characters) */
    const char* (*GetName)(Sorn_IInfo1_1* pThis);
    /* 2: description (at most 255 characters) */
    const char* (*GetDescription)(Sorn_IInfo1_1* pThis);
    /* 3: version (at most 255 characters) */
    const char* (*GetVersion)(Sorn_IInfo1_1* pThis);
};

/* ---------------------------------------------------------------------------
 * Streams: one outgoing or one received message body
 * ------------------------------------------------------------------------- */

/* An open outgoing message; its bytes are written through the Write entry of
 * the object that handed it out. */
struct Sorn_IStreamOut1_1 {
    /* 0: discards the message when it was not sent, then frees the stream */
    void (*Release)(Sorn_IStreamOut1_1* pThis);
    /* 1: delivers the message at once (the time-out is not waited on) */
    Sorn_TStatus1 (*Send)(Sorn_IStreamOut1_1* pThis, Sorn_TTimeOutMs uTimeOutMs);
    /* 2: discards the message */
    Sorn_TStatus1 (*Cancel)(Sorn_IStreamOut1_1* pThis, Sorn_TTimeOutMs uTimeOutMs);
    /* 3: whether the peer is in this process (false for the streams of this library) */
    Sorn_TBool (*IsLocal)(Sorn_IStreamOut1_1* pThis);
};

/* A received message; its bytes are read through the Read entry of the object
 * that delivered it. */
struct Sorn_IStreamIn1_1 {
    /* 0: lets the message go, then frees the stream */
    void (*Release)(Sorn_IStreamIn1_1* pThis);
    /* 1: discards the rest of the message */
    Sorn_TStatus1 (*Cancel)(Sorn_IStreamIn1_1* pThis);
    /* 2: whether the peer is in this process (false for the streams of this library) */
    Sorn_TBool (*IsLocal)(Sorn_IStreamIn1_1* pThis);
};

/* ---------------------------------------------------------------------------
 * Applications and the engine
 * ------------------------------------------------------------------------- */

/* An application's registration with the router. */
struct Sorn_IEngineList1_1 {
    /* 0: closes the list; engine clients it made stay open */
    void (*Release)(Sorn_IEngineList1_1* pThis);
    /* 1 (data): the list's info table */
    Sorn_IInfo1_1* Info;
    /* 2: finds the engine serving a space and connects an engine client to it */
    Sorn_TStatus1 (*ConnectEngine)(Sorn_IEngineList1_1* pThis, uint16_t uSpaceId, uint64_t uEpoch,
                                   Sorn_IEngineClient1_1** ppClient, Sorn_TTimeOutMs uTimeOutMs);
};

/* An application's direct connection to the engine. Times are milliseconds.
 * SendScript, a stream's Send, SetTime, Freeze, Unfreeze, Suspend and Resume
 * return once the message is handed over: the engine confirms nothing, and
 * 1000 does not mean that it took the script or the change. GetTime and
 * GetEndOfTime wait for the engine's answer. */
struct Sorn_IEngineClient1_1 {
    /* 0: closes the client */
    void (*Release)(Sorn_IEngineClient1_1* pThis);
    /* 1 (data): the client's info table (the engine side's identity) */
    Sorn_IInfo1_1* Info;
    /* 2: sends one script of length bytes (length 0: nothing is sent) */
    Sorn_TStatus1 (*SendScript)(Sorn_IEngineClient1_1* pThis, const char* pcText, uint32_t uLength,
                                uint64_t uTimeMs, Sorn_TBool bAbsolute, Sorn_TTimeOutMs uTimeOutMs);
    /* 3: opens a script message to be filled with Write and sent with the stream's Send */
    Sorn_TStatus1 (*BeginScript)(Sorn_IEngineClient1_1* pThis, Sorn_IStreamOut1_1** ppStream, uint64_t uTimeMs,
                                 Sorn_TBool bAbsolute);
    /* 4: writes bytes into a stream from BeginScript */
    Sorn_TStatus1 (*Write)(Sorn_IEngineClient1_1* pThis, Sorn_IStreamOut1_1* pStream, const void* pvData,
                           uint32_t uLength, uint32_t* puWritten, Sorn_TTimeOutMs uTimeOutMs);
    /* 5: sets the source's time */
    Sorn_TStatus1 (*SetTime)(Sorn_IEngineClient1_1* pThis, uint64_t uTimeMs, Sorn_TTimeOutMs uTimeOutMs);
    /* 6: asks the source's time */
    Sorn_TStatus1 (*GetTime)(Sorn_IEngineClient1_1* pThis, uint64_t* puTimeMs, Sorn_TTimeOutMs uTimeOutMs);
    /* 7: asks the source's end of time; this engine always answers 4294967295
     * (it keeps no end of its sources' effects) */
    Sorn_TStatus1 (*GetEndOfTime)(Sorn_IEngineClient1_1* pThis, uint64_t* puTimeMs, Sorn_TTimeOutMs uTimeOutMs);
    /* 8: freezes the source */
    Sorn_TStatus1 (*Freeze)(Sorn_IEngineClient1_1* pThis, Sorn_TTimeOutMs uTimeOutMs);
    /* 9: ends a freeze */
    Sorn_TStatus1 (*Unfreeze)(Sorn_IEngineClient1_1* pThis, Sorn_TTimeOutMs uTimeOutMs);
    /* 10: suspends the source */
    Sorn_TStatus1 (*Suspend)(Sorn_IEngineClient1_1* pThis, Sorn_TTimeOutMs uTimeOutMs);
    /* 11: ends a suspension */
    Sorn_TStatus1 (*Resume)(Sorn_IEngineClient1_1* pThis, Sorn_TTimeOutMs uTimeOutMs);
    /* 12: 2006 */
    Sorn_TStatus1 (*Reserved12)(Sorn_IEngineClient1_1* pThis);
};

/* The engine's endpoint: registered with the router as the engine. */
struct Sorn_IEngineServer1_1 {
    /* 0: clears the callbacks and closes the endpoint */
    void (*Release)(Sorn_IEngineServer1_1* pThis);
    /* 1 (data): the endpoint's info table */
    Sorn_IInfo1_1* Info;
    /* 2: sets (null clears) the three callbacks and their contexts */
    void (*SetCallbacks)(Sorn_IEngineServer1_1* pThis, Sorn_TCreateSpaceCallback1_1 pfnCreateSpace,
                         void* pvCreateSpaceContext, Sorn_TDeviceConnectionCallback1_1 pfnDeviceConnection,
                         void* pvDeviceConnectionContext,
                         Sorn_TApplicationConnectionCallback1_1 pfnApplicationConnection,
                         void* pvApplicationConnectionContext);
    /* 3: tells the router the engine is ready and starts delivering requests */
    Sorn_TStatus1 (*Start)(Sorn_IEngineServer1_1* pThis, Sorn_TTimeOutMs uTimeOutMs);
    /* 4: leaves the router; existing clients live on */
    void (*Stop)(Sorn_IEngineServer1_1* pThis);
    /* 5: answers a create-space request (created or not) */
    Sorn_TStatus1 (*ReplyCreateSpace)(Sorn_IEngineServer1_1* pThis, Sorn_TBool bCreated, uint16_t uSpaceId,
                                      Sorn_TTimeOutMs uTimeOutMs);
};

/* The engine side of an application's connection. */
struct Sorn_IApplicationClient1_1 {
    /* 0: clears the callbacks and closes the client */
    void (*Release)(Sorn_IApplicationClient1_1* pThis);
    /* 1: reads the application's hello: its space and epoch */
    Sorn_TStatus1 (*Accept)(Sorn_IApplicationClient1_1* pThis, const char* pcName, const char* pcVersion,
                            uint16_t* puSpaceId, uint64_t* puEpoch, Sorn_TTimeOutMs uTimeOutMs);
    /* 2 (data): the client's info table (the application's identity) */
    Sorn_IInfo1_1* Info;
    /* 3: sets (null clears) the seven request callbacks and their contexts */
    void (*SetCallbacks)(Sorn_IApplicationClient1_1* pThis, Sorn_TScriptCallback1_1 pfnScript,
                         void* pvScriptContext, Sorn_TSetTimeCallback1_1 pfnSetTime, void* pvSetTimeContext,
                         Sorn_TGetTimeCallback1_1 pfnGetTime, void* pvGetTimeContext,
                         Sorn_TGetEndOfTimeCallback1_1 pfnGetEndOfTime, void* pvGetEndOfTimeContext,
                         Sorn_TFreezeCallback1_1 pfnFreeze, void* pvFreezeContext,
                         Sorn_TSuspendCallback1_1 pfnSuspend, void* pvSuspendContext,
                         Sorn_TSetSpeedCallback1_1 pfnSetSpeed, void* pvSetSpeedContext);
    /* 4: reads up to size bytes of a script stream (1001 while more follows) */
    Sorn_TStatus1 (*Read)(Sorn_IApplicationClient1_1* pThis, Sorn_IStreamIn1_1* pStream, void* pvBuffer,
                          uint32_t uSize, uint32_t* puRead, Sorn_TTimeOutMs uTimeOutMs);
    /* 5: answers GetTime */
    Sorn_TStatus1 (*ReplyTime)(Sorn_IApplicationClient1_1* pThis, uint64_t uTimeMs, Sorn_TTimeOutMs uTimeOutMs);
    /* 6: answers GetEndOfTime */
    Sorn_TStatus1 (*ReplyEndOfTime)(Sorn_IApplicationClient1_1* pThis, uint64_t uTimeMs, Sorn_TTimeOutMs uTimeOutMs);
};

/* ---------------------------------------------------------------------------
 * Devices
 * ------------------------------------------------------------------------- */

/* The engine side of a device's connection. */
struct Sorn_IDeviceClient1_1 {
    /* 0: clears the callback and closes the client */
    void (*Release)(Sorn_IDeviceClient1_1* pThis);
    /* 1: reads the device's hello: its space */
    Sorn_TStatus1 (*Accept)(Sorn_IDeviceClient1_1* pThis, const char* pcName, const char* pcVersion,
                            uint16_t* puSpaceId, Sorn_TTimeOutMs uTimeOutMs);
    /* 2 (data): the client's info table (the device's identity) */
    Sorn_IInfo1_1* Info;
    /* 3: sets (null clears) the script callback and its context */
    void (*SetCallbacks)(Sorn_IDeviceClient1_1* pThis, Sorn_TScriptCallback1_1 pfnScript, void* pvScriptContext);
    /* 4: reads up to size bytes of a script stream (1001 while more follows) */
    Sorn_TStatus1 (*Read)(Sorn_IDeviceClient1_1* pThis, Sorn_IStreamIn1_1* pStream, void* pvBuffer,
                          uint32_t uSize, uint32_t* puRead, Sorn_TTimeOutMs uTimeOutMs);
    /* 5: opens a command message to the device */
    Sorn_TStatus1 (*BeginCommand)(Sorn_IDeviceClient1_1* pThis, Sorn_IStreamOut1_1** ppStream);
    /* 6: writes command bytes into a stream from BeginCommand */
    Sorn_TStatus1 (*Write)(Sorn_IDeviceClient1_1* pThis, Sorn_IStreamOut1_1* pStream, const void* pvData,
                           uint32_t uLength, uint32_t* puWritten, Sorn_TTimeOutMs uTimeOutMs);
};

/* A device driver's registration with the router. */
struct Sorn_IDeviceList1_1 {
    /* 0: clears the space callback and closes the list; its devices live on */
    void (*Release)(Sorn_IDeviceList1_1* pThis);
    /* 1 (data): the list's info table */
    Sorn_IInfo1_1* Info;
    /* 2: sets the callback told of every space an engine serves */
    void (*SetSpaceCallback)(Sorn_IDeviceList1_1* pThis, Sorn_TSpaceCallback1_1 pfnSpace, void* pvContext);
    /* 3: connects a device to the engine serving a space */
    Sorn_TStatus1 (*OpenDevice)(Sorn_IDeviceList1_1* pThis, uint16_t uSpaceId, Sorn_IDevice1_1** ppDevice,
                                Sorn_TTimeOutMs uTimeOutMs);
};

/* A device's direct connection to the engine. */
struct Sorn_IDevice1_1 {
    /* 0: clears the data callback and closes the device */
    void (*Release)(Sorn_IDevice1_1* pThis);
    /* 1 (data): the device's info table (the engine side's identity) */
    Sorn_IInfo1_1* Info;
    /* 2: sets the callback that receives command streams */
    void (*SetDataCallback)(Sorn_IDevice1_1* pThis, Sorn_TDeviceDataCallback1_1 pfnData, void* pvContext);
    /* 3: opens a script message to the engine (fixed 5000 ms) */
    Sorn_TStatus1 (*BeginScript)(Sorn_IDevice1_1* pThis, Sorn_IStreamOut1_1** ppStream);
    /* 4: writes script bytes into a stream from BeginScript */
    Sorn_TStatus1 (*Write)(Sorn_IDevice1_1* pThis, Sorn_IStreamOut1_1* pStream, const void* pvData, uint32_t uSize,
                           uint32_t* puWritten, Sorn_TTimeOutMs uTimeOutMs);
    /* 5: reads up to size command bytes (1001 while more follow) */
    Sorn_TStatus1 (*Read)(Sorn_IDevice1_1* pThis, Sorn_IStreamIn1_1* pStream, void* pvBuffer, uint32_t uSize,
                          uint32_t* puRead, Sorn_TTimeOutMs uTimeOutMs);
};

/* ---------------------------------------------------------------------------
 * Debugging
 * ------------------------------------------------------------------------- */

/* A publisher's endpoint for its debug items. */
struct Sorn_IDebugServer1_1 {
    /* 0: closes every connection, clears the callbacks, closes the endpoint */
    void (*Release)(Sorn_IDebugServer1_1* pThis);
    /* 1 (data): the endpoint's info table */
    Sorn_IInfo1_1* Info;
    /* 2: sets the callbacks that pull the item list and an item's data */
    void (*SetPullCallbacks)(Sorn_IDebugServer1_1* pThis, Sorn_TPullItemListCallback1_1 pfnList,
                             void* pvListContext, Sorn_TPullItemDataCallback1_1 pfnData, void* pvDataContext);
    /* 3: pushes an item's data to the clients that watch it */
    Sorn_TStatus1 (*ItemDataChanged)(Sorn_IDebugServer1_1* pThis, uint32_t uUID);
    /* 4: adds records to the item list being pulled */
    Sorn_TStatus1 (*WriteItemList)(Sorn_IDebugServer1_1* pThis, Sorn_IStreamOut1_1* pStream,
                                   const Sorn_TDebugItemInfo1_1* pRecords, uint32_t uCount, uint32_t* puWritten,
                                   Sorn_TTimeOutMs uTimeOutMs);
    /* 5: writes item data into a stream */
    Sorn_TStatus1 (*Write)(Sorn_IDebugServer1_1* pThis, Sorn_IStreamOut1_1* pStream, const void* pvData,
                           uint32_t uSize, uint32_t* puWritten, Sorn_TTimeOutMs uTimeOutMs);
    /* 6: tells the clients that the item list changed */
    Sorn_TStatus1 (*ItemListChanged)(Sorn_IDebugServer1_1* pThis, Sorn_TTimeOutMs uTimeOutMs);
};

/* A debugging tool's registration with the router. */
struct Sorn_IDebugClientList1_1 {
    /* 0: lets go of its clients (they live on) and closes the list */
    void (*Release)(Sorn_IDebugClientList1_1* pThis);
    /* 1 (data): the list's info table */
    Sorn_IInfo1_1* Info;
    /* 2: sets the callback that receives each connected debug client */
    void (*SetClientCallback)(Sorn_IDebugClientList1_1* pThis, Sorn_TDebugClientCallback1_1 pfnClient,
                              void* pvContext);
    /* 3: asks the router for the debug servers (the value is passed on) */
    Sorn_TStatus1 (*QueryDebugServers)(Sorn_IDebugClientList1_1* pThis, uint32_t uValue, Sorn_TTimeOutMs uTimeOutMs);
};

/* A tool's connection to one debug server. */
struct Sorn_IDebugClient1_1 {
    /* 0: leaves its list, clears the callbacks and closes the client */
    void (*Release)(Sorn_IDebugClient1_1* pThis);
    /* 1: starts delivering the server's messages */
    Sorn_TStatus1 (*Start)(Sorn_IDebugClient1_1* pThis, Sorn_TTimeOutMs uTimeOutMs);
    /* 2 (data): the client's info table (the server's identity) */
    Sorn_IInfo1_1* Info;
    /* 3: sets the item-data and list-changed callbacks */
    void (*SetCallbacks)(Sorn_IDebugClient1_1* pThis, Sorn_TItemDataCallback1_1 pfnData, void* pvDataContext,
                         Sorn_TItemListChangedCallback1_1 pfnListChanged, void* pvListChangedContext);
    /* 4: asks the item list: a stream to read it from and a list to keep its names */
    Sorn_TStatus1 (*GetItemList)(Sorn_IDebugClient1_1* pThis, Sorn_IStreamIn1_1** ppStream,
                                 Sorn_IResultList1_1** ppNames, Sorn_TTimeOutMs uTimeOutMs);
    /* 5: reads up to capacity item records (1001 while more follow) */
    Sorn_TStatus1 (*ReadItemList)(Sorn_IDebugClient1_1* pThis, Sorn_IStreamIn1_1* pStream,
                                  Sorn_IResultList1_1* pNames, Sorn_TDebugItemInfo1_1* pRecords,
                                  uint32_t uCapacity, uint32_t* puCount, Sorn_TTimeOutMs uTimeOutMs);
    /* 6: asks one item's data; it arrives through the data callback */
    Sorn_TStatus1 (*RequestItemData)(Sorn_IDebugClient1_1* pThis, uint32_t uUID, Sorn_TTimeOutMs uTimeOutMs);
    /* 7: reads up to size bytes of a received stream */
    Sorn_TStatus1 (*Read)(Sorn_IDebugClient1_1* pThis, Sorn_IStreamIn1_1* pStream, void* pvBuffer,
                          uint32_t uSize, uint32_t* puRead, Sorn_TTimeOutMs uTimeOutMs);
    /* 8: asks the watch list: a stream to read the UIDs from */
    Sorn_TStatus1 (*GetWatchList)(Sorn_IDebugClient1_1* pThis, Sorn_IStreamIn1_1** ppStream, Sorn_TTimeOutMs uTimeOutMs);
    /* 9: reads up to capacity UIDs; the count is in UIDs */
    Sorn_TStatus1 (*ReadUIDs)(Sorn_IDebugClient1_1* pThis, Sorn_IStreamIn1_1* pStream, uint32_t* puUIDs,
                              uint32_t uCapacity, uint32_t* puCount, Sorn_TTimeOutMs uTimeOutMs);
    /* 10: opens a new watch list to be filled with WriteUIDs and sent */
    Sorn_TStatus1 (*BeginWatchList)(Sorn_IDebugClient1_1* pThis, Sorn_IStreamOut1_1** ppStream);
    /* 11: writes UIDs into a watch list; the count written is in bytes */
    Sorn_TStatus1 (*WriteUIDs)(Sorn_IDebugClient1_1* pThis, Sorn_IStreamOut1_1* pStream, const uint32_t* puUIDs,
                               uint32_t uCount, uint32_t* puWritten, Sorn_TTimeOutMs uTimeOutMs);
    /* 12: asks the server to push watched items' data */
    Sorn_TStatus1 (*EnableDataPush)(Sorn_IDebugClient1_1* pThis, Sorn_TTimeOutMs uTimeOutMs);
    /* 13: asks the server to stop pushing */
    Sorn_TStatus1 (*DisableDataPush)(Sorn_IDebugClient1_1* pThis, Sorn_TTimeOutMs uTimeOutMs);
};

/* Keeps the names of item records read by ReadItemList. */
struct Sorn_IResultList1_1 {
    /* 0: frees the list and its names */
    void (*Release)(Sorn_IResultList1_1* pThis);
    /* 1: drops every stored name */
    void (*Clear)(Sorn_IResultList1_1* pThis);
};

/* ---------------------------------------------------------------------------
 * Control hosts
 * ------------------------------------------------------------------------- */

/* A host program's announcement through the router. */
struct Sorn_IControlHostServer1_1 {
    /* 0: clears the host callback and closes the server */
    void (*Release)(Sorn_IControlHostServer1_1* pThis);
    /* 1 (data): the server's info table */
    Sorn_IInfo1_1* Info;
    /* 2: sets the callback that receives each connected pipe */
    void (*SetHostCallback)(Sorn_IControlHostServer1_1* pThis, Sorn_TControlHostCallback1_1 pfnHost,
                            void* pvContext);
    /* 3: announces the host to the router and starts delivery */
    Sorn_TStatus1 (*Start)(Sorn_IControlHostServer1_1* pThis, Sorn_TTimeOutMs uTimeOutMs);
};

/* A controller's list of hosts. */
struct Sorn_IControlHostList1_1 {
    /* 0: lets go of its pipes (they live on) and closes the list */
    void (*Release)(Sorn_IControlHostList1_1* pThis);
    /* 1 (data): the list's info table */
    Sorn_IInfo1_1* Info;
    /* 2: sets the callback that receives each connected pipe */
    void (*SetHostCallback)(Sorn_IControlHostList1_1* pThis, Sorn_TControlHostCallback1_1 pfnHost,
                            void* pvContext);
    /* 3: asks the router for the announced hosts */
    Sorn_TStatus1 (*QueryControlHosts)(Sorn_IControlHostList1_1* pThis, Sorn_TTimeOutMs uTimeOutMs);
};

/* One end of a pipe between a controller and a host. */
struct Sorn_IControlHost1_1 {
    /* 0: leaves its list, clears the data callback and closes the pipe */
    void (*Release)(Sorn_IControlHost1_1* pThis);
    /* 1: sets the callback that receives each message */
    void (*SetDataCallback)(Sorn_IControlHost1_1* pThis, Sorn_TControlHostDataCallback1_1 pfnData,
                            void* pvContext);
    /* 2 (data): the pipe's info table (the other end's identity) */
    Sorn_IInfo1_1* Info;
    /* 3: starts delivering messages */
    Sorn_TStatus1 (*Start)(Sorn_IControlHost1_1* pThis, Sorn_TTimeOutMs uTimeOutMs);
    /* 4: sends one message of size bytes (then pauses 100 ms) */
    Sorn_TStatus1 (*Send)(Sorn_IControlHost1_1* pThis, const void* pvData, uint32_t uSize, Sorn_TTimeOutMs uTimeOutMs);
    /* 5: reads up to size bytes of a received message (1001 while more follow) */
    Sorn_TStatus1 (*Read)(Sorn_IControlHost1_1* pThis, Sorn_IStreamIn1_1* pStream, void* pvBuffer,
                          uint32_t uSize, uint32_t* puRead, Sorn_TTimeOutMs uTimeOutMs);
};

/* ---------------------------------------------------------------------------
 * Service control
 * ------------------------------------------------------------------------- */

/* A tool's requests to the system service about device-driver services. */
struct Sorn_IServiceControl1_1 {
    /* 0: closes the object */
    void (*Release)(Sorn_IServiceControl1_1* pThis);
    /* 1: asks the system service to start and stop this driver service (name < 256 characters) */
    Sorn_TStatus1 (*AddDeviceDriver)(Sorn_IServiceControl1_1* pThis, const char* pcServiceName,
                                     Sorn_TTimeOutMs uTimeOutMs);
    /* 2: asks the system service to forget this driver service */
    Sorn_TStatus1 (*RemoveDeviceDriver)(Sorn_IServiceControl1_1* pThis, const char* pcServiceName,
                                        Sorn_TTimeOutMs uTimeOutMs);
};

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SORN_INTERFACES_H */
