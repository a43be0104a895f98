// What the 3D host sees of the plug-in: GetType, InitDLL and the channel
// class Sorn, whose modes turn child channel values into light, fan and
// rumble settings, send a script, or flush what changed to the engine.
#pragma once

#include "plugin/CommandChannelInterface.h"
#include "plugin/Kdm.h"

#include <cstdint>

class SORN_PLUGIN_API Sorn : public CommandChannelInterface {
public:
    Sorn();
    Sorn(const Sorn& other);
    Sorn& operator=(const Sorn& other);
    ~Sorn() override;

    void CallChannel() override;
    bool SaveChannel(OrbFileSaver& saver) override;
    bool LoadChannel(OrbFileLoader& loader, Orb_ChannelGroup* group) override;
    void DoDependencyInit(Orb_List* list) override;

    // The directional fall-off of device `index` for a direction and two
    // spread angles, in degrees.
    static float CompassFalloff(unsigned index, float angle, float spread1, float spread2);

    static bool sornInit;
    static Ikdm* pIkdm;
    static int refCount;

protected:
    void CCI_CreateChildLinks() override;

    void InitSorn();
    void DoLightEffect(const D3DXVECTOR3& color, float intensity, float fadeTime, float direction, float spread1,
                       float spread2);
    void DoFanEffect(float intensity, float direction, float spread1, float spread2);
    void DoRumbleEffect(int mode, float intensity, float speed);
    void SendScript(char* text);
    void Update();
};

extern "C" {
SORN_PLUGIN_API const ChannelType* GetType();
SORN_PLUGIN_API Sorn* InitDLL();
}
