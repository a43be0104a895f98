// Everything of the platform library's Sorn_Sys family in one include.
#pragma once

#include "platform/Clock.h"
#include "platform/DebugOut.h"
#include "platform/Deadline.h"
#include "platform/EnQueue.h"
#include "platform/Jobs.h"
#include "platform/StatusCode.h"
#include "platform/SysUtil.h"
#include "platform/Trace.h"
#include "platform/WaitEvent.h"
#include "platform/WaitMutex.h"
#include "platform/Waitables.h"
