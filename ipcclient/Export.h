// Export macro of the IPC client library: symbols are hidden by default and
// only what carries SORN_IPCCLIENT_API is visible to other modules.
#pragma once

#define SORN_IPCCLIENT_API __attribute__((visibility("default")))
