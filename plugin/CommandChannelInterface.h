// The plug-in's generic channel on top of the host's float channel: named
// modes, a channel-name prefix, child links made per mode, the current mode
// saved under "MODE", and the mode list in the host's combo box.
#pragma once

#include "hostsdk/Ulv_FloatChannel.h"
#include "hostsdk/Vorlane.h"

#include <cstddef>
#include <vector>

#define SORN_PLUGIN_API __attribute__((visibility("default")))

class SORN_PLUGIN_API CommandChannelInterface : public Ulv_FloatChannel {
public:
    static constexpr std::size_t kTextSize = 128;
    static constexpr unsigned kChildCacheSize = 64;

    CommandChannelInterface();
    CommandChannelInterface(const CommandChannelInterface& other);
    CommandChannelInterface& operator=(const CommandChannelInterface& other);
    ~CommandChannelInterface() override;

    bool SaveChannel(OrbFileSaver& saver) override;
    bool LoadChannel(OrbFileLoader& loader, Orb_ChannelGroup* group) override;
    void DoDependencyInit(Orb_List* list) override;
    float GetFloat() override;
    float GetOldFloat() override;
    void SetFloat(float value) override;

    // Modes and prefix. Results: 0 done, 1 refused.
    int CCI_AddMode(const char* name, const char* description);
    int CCI_SetPrefix(const char* prefix);
    unsigned CCI_GetModes() const;
    // Mode `index`, counting the placeholder mode 0; "" past the last mode.
    const char* GetModeName(unsigned index) const;
    const char* GetModeDesc(unsigned index) const;
    const char* GetPrefix() const;
    const char* GetCurrModeName() const;
    int IsCurrMode(const char* name) const;
    // By description: 0 changed, 1 no such mode, 2 already current.
    int CCI_SetMode(const char* text);

    void CCI_SetReturnValue(float value);
    float CCI_GetReturnValue();

    // The mode list in the host's combo box, and the mode selected there.
    void FillModesList(HWND& window);
    int SetNewMode(HWND& window);

protected:
    virtual void CCI_CreateChildLinks() = 0;

    void CCI_CreateChildLink(GUID type, const char* kindName, unsigned& index, ChildCreation* record,
                             const char* childName, int advance, int flag, int unindexed);
    void CCI_CreateFloatChildLink(unsigned& index, ChildCreation* record, const char* childName, int advance, int flag,
                                  int unindexed);
    void CCI_CreateVectorChildLink(unsigned& index, ChildCreation* record, const char* childName, int advance,
                                   int flag, int unindexed);
    void CCI_CreateStringChildLink(unsigned& index, ChildCreation* record, const char* childName, int advance,
                                   int flag, int unindexed);
    void CCI_CreateMatrixChildLink(unsigned& index, ChildCreation* record, const char* childName, int advance,
                                   int flag, int unindexed);

private:
    struct Mode {
        char name[kTextSize];
        char description[kTextSize];
    };
    void InterceptExistingChildLinks();

    char prefix_[kTextSize] = {};
    char currentMode_[kTextSize] = {};
    std::vector<Mode> modes_;
    ChildInfo* childCache_[kChildCacheSize] = {};
    float value_ = 0.0f;
};
