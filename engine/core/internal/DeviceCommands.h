// Device command building: what a device renders, sent when it changes.
#pragma once

#include "engine/core/internal/Tracks.h"

namespace Sorn_Engine_ns {

class Source;

void BuildDeviceCommand(DeviceTrack& device);
void FillDescriptions(DeviceCommand& command);
// Sends the off message a source owes its device (Source::offOwed); false
// when the device could not take it (it is owed still, after a pause).
bool SendOwedOff(Source& source);
// Writes and sends one message; false when it did not reach the device.
bool SendCommand(Source* source, const DeviceCommand& command, DeviceTrack& device, CapabilityTrack* capability,
                 ObjectTrack* object);

}  // namespace Sorn_Engine_ns
