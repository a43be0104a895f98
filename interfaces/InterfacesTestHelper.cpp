// Helper process of the library's multi-process tests: an echo endpoint made
// only of the object base and the framing (interfaces/internal/EchoPeer.h).
// Prints "endpoint <module id>" once it is listening; runs until killed.
#include "interfaces/internal/EchoPeer.h"

#include <unistd.h>

#include <cstdio>

int main() {
    using namespace interfaces_internal;
    EchoEndpoint* endpoint = nullptr;
    for (int i = 0; i < 500; ++i) {  // the router may still be starting
        endpoint = new EchoEndpoint;
        if (endpoint->ModuleId() != 0) break;
        endpoint->Close();
        endpoint = nullptr;
        usleep(10000);
    }
    if (!endpoint) return 1;
    std::printf("endpoint %u\n", endpoint->ModuleId());
    std::fflush(stdout);
    for (;;) pause();
}
