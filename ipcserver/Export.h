// Export macro of the IPC server library: symbols are hidden by default and
// only what carries SORN_IPCSERVER_API is visible to other modules.
#pragma once

#define SORN_IPCSERVER_API __attribute__((visibility("default")))
