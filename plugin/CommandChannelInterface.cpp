/*
 * Gives a host float channel a list of named modes, one of which is current. Slot 0 of the list is
 * a placeholder, so counting, lookup by description and the combo box start at slot 1. Choosing a
 * mode renames the channel from prefix and mode name, lets the derived class create its child
 * links and sets the value to 0. Saving stores just the current mode's name; loading reads it
 * back, caches the children the host reports and then creates the links again. The link helpers
 * pass a cached child along in the record they fill.
 */
#include "plugin/CommandChannelInterface.h"

#include <cstring>
#include <new>

namespace {

constexpr const char* kModeTag = "MODE";

const GUID kVectorGuid = {0x9D045960, 0xEAC2, 0x4C40, {0x9B, 0xBF, 0x10, 0xF3, 0x2F, 0x7F, 0xA3, 0x05}};
const GUID kTextGuid = {0x6E6FB247, 0x4627, 0x4FBE, {0x89, 0x73, 0x48, 0x34, 0x4F, 0x23, 0x88, 0x1E}};
const GUID kMatrixGuid = {0x2F605354, 0x314D, 0x4775, {0x86, 0xE4, 0x1F, 0x73, 0x35, 0x50, 0xB2, 0x27}};
const GUID kFloatGuid = {0xBE69CCC4, 0xCFC1, 0x4362, {0xAC, 0x81, 0x76, 0x7D, 0x19, 0x9B, 0xBF, 0xC3}};

// Copies `text` into a field of `size` characters, cut to size - 1.
void Store(char* field, std::size_t size, const char* text) {
    std::size_t n = std::strlen(text);
    // The size must be at least 1, or size - 1 wraps around. With a field of 128, a text of 130
    // characters keeps its first 127 and the terminator.
    if (n > size - 1) n = size - 1;
    std::memcpy(field, text, n);
    field[n] = '\0';
}

}  // namespace

CommandChannelInterface::CommandChannelInterface() {
    Store(prefix_, kTextSize, "NO_PREFIX_");
    SetChildCreationCount(0);
}

// A copy keeps the modes and the mode, not the links of the original's
// children: those belong to the original.
CommandChannelInterface::CommandChannelInterface(const CommandChannelInterface& other)
    : Ulv_FloatChannel(other), modes_(other.modes_), value_(other.value_) {
    std::memcpy(prefix_, other.prefix_, kTextSize);
    std::memcpy(currentMode_, other.currentMode_, kTextSize);
}

CommandChannelInterface& CommandChannelInterface::operator=(const CommandChannelInterface& other) {
    // Assigning an object to itself would otherwise empty its child cache and copy buffers onto
    // themselves.
    if (this != &other) {
        Ulv_FloatChannel::operator=(other);
        std::memcpy(prefix_, other.prefix_, kTextSize);
        std::memcpy(currentMode_, other.currentMode_, kTextSize);
        modes_ = other.modes_;
        // The target's own cached children are dropped too; the entries stay null until
        // InterceptExistingChildLinks runs again.
        std::memset(childCache_, 0, sizeof childCache_);
        value_ = other.value_;
    }
    return *this;
}

CommandChannelInterface::~CommandChannelInterface() = default;

int CommandChannelInterface::CCI_AddMode(const char* name, const char* description) {
    if (!name || !description) return 1;
    Mode mode{};
    const std::size_t nameLength = std::strlen(name);
    const std::size_t descLength = std::strlen(description);
    // A text of 127 characters is kept; one of 128 or more is replaced by a marker instead of
    // being cut, and the mode is still added with result 0.
    Store(mode.name, kTextSize,
          nameLength == 0 ? "MODE_NAME_UNDEFINED" : nameLength >= kTextSize ? "MODE_NAME_TOO_LONG" : name);
    Store(mode.description, kTextSize,
          descLength == 0 ? "MODE_DESC_UNDEFINED" : descLength >= kTextSize ? "MODE_DESC_TOO_LONG" : description);
    try {
        // Growing the vector can move the modes, so pointers obtained earlier from GetModeName or
        // GetModeDesc may no longer be valid.
        modes_.push_back(mode);
    } catch (const std::bad_alloc&) {
        return 1;  // no room for the mode: refused like a bad argument
    }
    return 0;
}

int CommandChannelInterface::CCI_SetPrefix(const char* prefix) {
    if (!prefix) return 1;
    const std::size_t length = std::strlen(prefix);
    // Changes only the stored prefix. The channel keeps its present name until CCI_SetMode next
    // switches modes.
    Store(prefix_, kTextSize, length == 0 ? "ZERO_LENGTH_PREFIX_" : length > kTextSize - 1 ? "TOO_LONG_PREFIX_" : prefix);
    return 0;
}

unsigned CommandChannelInterface::CCI_GetModes() const {
    // Leaves out the placeholder: four stored modes give 3. The empty case is tested first because
    // 0 - 1 would wrap.
    return modes_.empty() ? 0 : static_cast<unsigned>(modes_.size() - 1);
}

const char* CommandChannelInterface::GetModeName(unsigned index) const {
    return index < modes_.size() ? modes_[index].name : "";
}

const char* CommandChannelInterface::GetModeDesc(unsigned index) const {
    return index < modes_.size() ? modes_[index].description : "";
}

const char* CommandChannelInterface::GetPrefix() const { return prefix_; }
const char* CommandChannelInterface::GetCurrModeName() const { return currentMode_; }

int CommandChannelInterface::IsCurrMode(const char* name) const {
    // The current name is empty until a mode is set or loaded, so "" matches until then.
    return name && std::strcmp(currentMode_, name) == 0 ? 1 : 0;
}

int CommandChannelInterface::CCI_SetMode(const char* text) {
    if (!text) return 1;
    const Mode* found = nullptr;
    // Starts past the placeholder, which therefore cannot be selected. Of several modes with the
    // same description, the first one added wins.
    for (std::size_t i = 1; i < modes_.size() && !found; ++i) {
        if (std::strcmp(modes_[i].description, text) == 0) found = &modes_[i];
    }
    if (!found) return 1;
    // Compares names, so another mode with a different description but the same name also counts
    // as current, and nothing is rebuilt.
    if (std::strcmp(found->name, currentMode_) == 0) return 2;
    Store(currentMode_, kTextSize, found->name);

    // Prefix and mode name together, cut to 127 characters.
    char channelName[kTextSize];
    Store(channelName, kTextSize, prefix_);
    const std::size_t used = std::strlen(channelName);
    // The default prefix has 10 characters, which leaves a field of 118, or 117 characters of mode
    // name. A prefix of 127 leaves a field of 1, which takes only the terminator.
    Store(channelName + used, kTextSize - used, currentMode_);
    SetChannelName(channelName);

    // Comes after currentMode_ is set, so the derived class can ask which mode to build links for.
    CCI_CreateChildLinks();
    SetFloat(0.0f);
    return 0;
}

void CommandChannelInterface::CCI_SetReturnValue(float value) { SetFloat(value); }
float CommandChannelInterface::CCI_GetReturnValue() { return GetFloat(); }

float CommandChannelInterface::GetFloat() { return value_; }
// No previous value is kept, so this gives the same result as GetFloat.
float CommandChannelInterface::GetOldFloat() { return value_; }
void CommandChannelInterface::SetFloat(float value) {
    // Both getters read this copy, so it has to be updated along with the base class.
    value_ = value;
    Ulv_FloatChannel::SetFloat(value);
}

void CommandChannelInterface::CCI_CreateChildLink(GUID type, const char* kindName, unsigned& index,
                                                  ChildCreation* record, const char* childName, int advance, int flag,
                                                  int unindexed) {
    // Returning here also leaves index where it was, whatever advance says.
    if (!record || !kindName) return;
    record->kindName = kindName;
    record->type = type;
    // Only the record shows -1; the cache lookup and the registration below still use the real
    // index.
    record->index = unindexed != 0 ? -1 : static_cast<int>(index);
    record->flag = static_cast<std::uint8_t>(flag & 0xFF);
    record->childName = childName;
    // The cache holds 64 entries; a child further out has none.
    ChildInfo* existing = index < kChildCacheSize ? childCache_[index] : nullptr;
    record->existing = existing;
    record->hasExisting = existing != nullptr;
    SetChildCreateType(record, index);
    // The index is the caller's running counter. Three calls from 0 with advance set use 0, 1 and
    // 2 and leave 3; with advance 0 the next call gets the same index.
    if (advance != 0) ++index;
}

void CommandChannelInterface::CCI_CreateFloatChildLink(unsigned& index, ChildCreation* record, const char* childName,
                                                       int advance, int flag, int unindexed) {
    CCI_CreateChildLink(kFloatGuid, "Value", index, record, childName, advance, flag, unindexed);
}
void CommandChannelInterface::CCI_CreateVectorChildLink(unsigned& index, ChildCreation* record, const char* childName,
                                                        int advance, int flag, int unindexed) {
    CCI_CreateChildLink(kVectorGuid, "Value Vector", index, record, childName, advance, flag, unindexed);
}
void CommandChannelInterface::CCI_CreateStringChildLink(unsigned& index, ChildCreation* record, const char* childName,
                                                        int advance, int flag, int unindexed) {
    CCI_CreateChildLink(kTextGuid, "Text", index, record, childName, advance, flag, unindexed);
}
void CommandChannelInterface::CCI_CreateMatrixChildLink(unsigned& index, ChildCreation* record, const char* childName,
                                                        int advance, int flag, int unindexed) {
    CCI_CreateChildLink(kMatrixGuid, "Matrix", index, record, childName, advance, flag, unindexed);
}

void CommandChannelInterface::InterceptExistingChildLinks() {
    // Must run before CCI_CreateChildLinks during a load, or the records would not carry the
    // children the host already has.
    for (unsigned i = 0; i < kChildCacheSize; ++i) childCache_[i] = GetChildInfo(i);
}

void CommandChannelInterface::DoDependencyInit(Orb_List* list) { AddChannelGuidDepend(kFloatGuid, list); }

void CommandChannelInterface::FillModesList(HWND& window) {
    if (modes_.size() < 2) return;
    for (std::size_t i = 1; i < modes_.size(); ++i)
        SendMessage(window, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(modes_[i].description));
    for (std::size_t i = 1; i < modes_.size(); ++i) {
        if (std::strcmp(modes_[i].name, currentMode_) == 0) {
            // Mode 1 sits in row 0, hence i - 1. This relies on the box being empty beforehand and
            // keeping the order of insertion. If no name matches, the selection is left alone.
            SendMessage(window, CB_SETCURSEL, i - 1, 0);
            break;
        }
    }
}

int CommandChannelInterface::SetNewMode(HWND& window) {
    const LRESULT selected = SendMessage(window, CB_GETCURSEL, 0, 0);
    if (selected == CB_ERR) return 1;
    // The entry's length first: an entry that does not fit the buffer is no mode.
    const LRESULT length = SendMessage(window, CB_GETLBTEXTLEN, static_cast<WPARAM>(selected), 0);
    // CB_GETLBTEXT takes no buffer size, so this test is what bounds the copy: 127 characters and
    // a terminator fit, 128 do not. An error result is negative and is refused as well.
    if (length < 0 || length >= static_cast<LRESULT>(kTextSize)) return 1;
    char text[kTextSize] = {};
    if (SendMessage(window, CB_GETLBTEXT, static_cast<WPARAM>(selected), reinterpret_cast<LPARAM>(text)) == CB_ERR)
        return 1;
    text[kTextSize - 1] = '\0';
    return CCI_SetMode(text);
}

bool CommandChannelInterface::SaveChannel(OrbFileSaver& saver) {
    if (!Orb_Channel::SaveChannel(saver)) return false;
    // The terminator is not saved; LoadChannel puts it back.
    const std::uint32_t length = static_cast<std::uint32_t>(std::strlen(currentMode_));
    saver.SaveTag(kModeTag);
    saver.SaveBlockSize(length);
    saver.SaveDataToFile(currentMode_, length);
    return true;
}

bool CommandChannelInterface::LoadChannel(OrbFileLoader& loader, Orb_ChannelGroup* group) {
    if (!Orb_Channel::LoadChannel(loader, group)) return false;
    // Without the tag, or when copying fails, the current mode stays as it was and loading goes
    // on.
    if (loader.GetInfoIfTag(kModeTag)) {
        char mode[kTextSize] = {};
        // Asks for at most 127 bytes, so that the terminator at index copied stays inside the
        // buffer.
        const long copied = loader.CopyTagDataToPointer(mode, kTextSize - 1);
        if (copied >= 0) {
            mode[copied] = '\0';
            std::memcpy(currentMode_, mode, kTextSize);
        }
    }
    InterceptExistingChildLinks();
    // The count goes back to zero before the derived class registers its children afresh.
    SetChildCreationCount(0);
    CCI_CreateChildLinks();
    SetFloat(0.0f);
    return true;
}
