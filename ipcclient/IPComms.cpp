// The library's two factories; everything else is reached through the
// virtual operations of the objects they return.
#include "ipcclient/IPComms.h"

#include "ipcclient/internal/CommEndpoint.h"

IIPComms* IIPComms::CreateClient() { return Sorn_IPC::CommEndpoint::MakeClient(); }

IIPComms* IIPComms::CreateServer() { return Sorn_IPC::CommEndpoint::MakeServer(); }

