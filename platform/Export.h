// Export macro of the platform library: symbols are hidden by default and
// only what carries SORN_PLATFORM_API is visible to other modules.
#pragma once

#define SORN_PLATFORM_API __attribute__((visibility("default")))
