// What the router calls to start and stop the engine and the device drivers.
// The router holds a PlugInManager* (null: every call is skipped); the system
// service program provides the implementation, tests a recording one.
#pragma once

#include <string>
#include <vector>

class PlugInManager {
public:
    virtual ~PlugInManager() = default;

    // Results: 0 done; LoadEngine and AddDeviceDriver give 6 when the engine
    // already runs / the name is already there; anything else failed.
    virtual int LoadDeviceDrivers() = 0;
    virtual int UnloadDeviceDrivers() = 0;
    virtual int GetLoadedItems(std::vector<std::string>& out) = 0;
    virtual int LoadEngine() = 0;
    virtual int UnloadEngine() = 0;
    virtual int StartServer() = 0;
    virtual int StopServer() = 0;
    virtual int UnloadAll() = 0;
    virtual std::string GetLoadedItemsText() = 0;
    virtual int AddDeviceDriver(const char* service) = 0;
    virtual int RemoveDeviceDriver(const char* service) = 0;
};
