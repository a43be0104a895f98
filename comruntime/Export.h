// Export macro of the component runtime: symbols are hidden by default.
#pragma once

#define COMRUNTIME_API __attribute__((visibility("default")))
