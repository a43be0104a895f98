// Device command building: what a device renders, sent when it changes.
#pragma once

#include "engine/core/internal/Tracks.h"

namespace Sorn_Engine_ns {

class Source;

void BuildDeviceCommand(DeviceTrack& device);
void FillDescriptions(DeviceCommand& command);
// Writes and sends one message; false when it did not reach the device.
bool SendCommand(Source* source, const DeviceCommand& command, DeviceTrack& device, CapabilityTrack* capability,
                 ObjectTrack* object);

}  // namespace Sorn_Engine_ns
