// Export macro of the general library: symbols are hidden by default and
// only what carries SORN_GENERAL_API is visible to other modules.
#pragma once

#define SORN_GENERAL_API __attribute__((visibility("default")))
