// The library's multi-process tests use the shared helper-process class.
#pragma once

#include "platform/testing/HelperProcess.h"

namespace interfaces_internal {

using platform_testing::HelperProcess;

}  // namespace interfaces_internal
