// Hooks of the communication system for its own tests and test helpers:
// start a process over in a new namespace, reach the shared tables, hold the
// table lock. Nothing else uses them.
#pragma once

#include "platform/Export.h"

#include <cstdint>
#include <string>

namespace Sorn_Sys::internal {

struct StreamTable;
struct SyncArea;

// Forgets the process's controller (unlinking its run's objects when this
// process is the server); the next operation makes a new one.
SORN_PLATFORM_API void CommResetProcessForTest();
// The mapped stream table, making the controller as a client when needed.
SORN_PLATFORM_API StreamTable* CommStreamTableForTest();
// The mapped sync area (table lock, slot events, doorbells).
SORN_PLATFORM_API SyncArea* CommSyncAreaForTest();
// Name table entry `index` of the run this process uses.
SORN_PLATFORM_API std::string CommNameEntryForTest(unsigned index);
// Takes the table lock and never gives it back (the caller is then killed).
SORN_PLATFORM_API bool CommHoldTableLockForTest();
// This process's table-lock owner id.
SORN_PLATFORM_API unsigned CommLockOwnerForTest();
// From now on this process opens streams without keeping its shares (as a
// library that does not count them would); it still says who it is.
SORN_PLATFORM_API void CommIgnoreSharesForTest();
// Sends a proof with the given fields and this process's lock-file
// description; the status of the server's answer (Ok, NotAvailable ...).
SORN_PLATFORM_API int CommSendProofForTest(std::uint16_t slot, std::uint16_t module, std::uint32_t sequence,
                                           std::uint8_t role);

}  // namespace Sorn_Sys::internal
