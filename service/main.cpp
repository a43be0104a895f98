// Sorn_Service: the system service that runs the router and starts the
// engine and the device drivers on demand.
#include "service/SornService.h"

int main(int argc, char** argv) { return SornService::Main(argc, argv); }
