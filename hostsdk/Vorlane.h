// Stand-in for the 3D host engine's core library: just what a channel
// plug-in calls. Channels with typed child links, the channel-type record a
// plug-in hands out, tagged channel files, a combo box behind an opaque
// handle and the host's tick count. See doc/design/HostSdk.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#define VORLANE_API __attribute__((visibility("default")))

struct VORLANE_API GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

VORLANE_API bool operator==(const GUID& a, const GUID& b) noexcept;

struct D3DXVECTOR3 {
    float x, y, z;
};

// What a plug-in library says about the one channel class it offers.
// name at 0, the class GUID at 80, the GUID of the class it derives from at
// 96, two words at 120 and 128 (their meaning is the host's).
struct ChannelType {
    char name[80];
    GUID typeGuid;
    GUID baseGuid;
    std::uint8_t reserved0[8];
    std::uint32_t word120;
    std::uint8_t reserved1[4];
    std::uint32_t word128;
    std::uint8_t reserved2[4];
};
static_assert(offsetof(ChannelType, typeGuid) == 80);
static_assert(offsetof(ChannelType, baseGuid) == 96);
static_assert(offsetof(ChannelType, word120) == 120);
static_assert(offsetof(ChannelType, word128) == 128);

class Orb_Channel;

// One child link as the host keeps it. Handed to plug-ins as an opaque
// pointer: the host only ever compares the pointers it gets back.
struct ChildInfo {
    GUID type;
    std::string name;
    std::unique_ptr<Orb_Channel> channel;
};

// What a plug-in fills in to ask for one child link.
struct ChildCreation {
    const char* kindName;
    GUID type;
    int index;               // -1: append behind the children made so far
    std::uint8_t flag;
    const char* childName;
    ChildInfo* existing;     // an existing child the plug-in wants kept
    bool hasExisting;
};

class Orb_ChannelGroup;      // opaque to plug-ins
class Orb_List;              // opaque to plug-ins
class OrbFileSaver;
class OrbFileLoader;

// What a child channel's value is; read through the typed getters below,
// which give null for a child of another kind.
enum class Orb_ValueKind : std::uint8_t { None, Float, Vector, Text, Matrix };

class VORLANE_API DllInterface {
public:
    virtual ~DllInterface();
};

// The channel base. The virtual operations stand in the order plug-ins rely
// on; do not reorder them.
class VORLANE_API Orb_Channel : public DllInterface {
public:
    static constexpr unsigned kMaxChildren = 64;

    Orb_Channel();
    Orb_Channel(const Orb_Channel& other);
    Orb_Channel& operator=(const Orb_Channel& other);
    ~Orb_Channel() override;

    virtual void CallChannel();
    virtual void OneTimeInitialize();
    virtual void DoEvent(int event, unsigned long data);
    virtual const ChannelType* GetChannelType();
    virtual bool SaveChannel(OrbFileSaver& saver);
    virtual bool LoadChannel(OrbFileLoader& loader, Orb_ChannelGroup* group);
    virtual void SetChannelInterfaceType(int type);
    virtual Orb_Channel* GetChannelFromChannel(Orb_Channel* channel, ChildInfo* info);
    virtual std::uint64_t GetTimeStamp();
    virtual void SetTimeStamp();
    virtual void DoDependencyInit(Orb_List* list);
    virtual void CheckIndexNrRemoval(int index);
    virtual Orb_Channel* GetInternalChild(int index);
    virtual void CheckPublicChannelInstanceRemoval(Orb_Channel* channel, int index);
    virtual void AddMetaData(const char* text);
    virtual void SetChannelGroup(Orb_ChannelGroup* group);

    // Child links. A record asks for the child at `index` (or behind the
    // others when its index is -1): a live child of the same type there, or
    // the existing child the record names, is kept with its value; otherwise
    // a new child of the record's type is made (none for an unknown type).
    void SetChildCreateType(const ChildCreation* record, unsigned index);
    // The child's info while index < the creation count, else null.
    ChildInfo* GetChildInfo(unsigned index);
    // Children from `count` on are no longer offered; they are kept (and
    // their infos stay valid) until a creation record replaces them.
    void SetChildCreationCount(unsigned count);
    unsigned GetChildCreationCount() const { return creationCount_; }
    Orb_Channel* GetChild(unsigned index);

    void SetChannelName(const char* name);
    const char* GetChannelName() const { return name_.c_str(); }
    void AddChannelGuidDepend(const GUID& type, Orb_List* list);
    std::size_t DependencyCount() const { return depends_.size(); }

    Orb_ValueKind ValueKind() const { return kind_; }

protected:
    explicit Orb_Channel(Orb_ValueKind kind);

private:
    Orb_ValueKind kind_ = Orb_ValueKind::None;
    std::string name_;
    std::uint64_t timeStamp_ = 0;
    unsigned creationCount_ = 0;
    std::vector<std::unique_ptr<ChildInfo>> children_;
    std::vector<GUID> depends_;
};

// Built-in child kinds. The float child is the float-channel library's.
class VORLANE_API Orb_VectorChannel final : public Orb_Channel {
public:
    Orb_VectorChannel() : Orb_Channel(Orb_ValueKind::Vector) {}
    D3DXVECTOR3 GetVector() const { return value_; }
    void SetVector(const D3DXVECTOR3& v) { value_ = v; }

private:
    D3DXVECTOR3 value_{0.0f, 0.0f, 0.0f};
};

class VORLANE_API Orb_TextChannel final : public Orb_Channel {
public:
    Orb_TextChannel() : Orb_Channel(Orb_ValueKind::Text) {}
    // Null until a text is set.
    const char* GetText() const { return hasText_ ? text_.c_str() : nullptr; }
    void SetText(const char* text);

private:
    std::string text_;
    bool hasText_ = false;
};

class VORLANE_API Orb_MatrixChannel final : public Orb_Channel {
public:
    Orb_MatrixChannel() : Orb_Channel(Orb_ValueKind::Matrix) {}
    float value[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

VORLANE_API Orb_VectorChannel* Orb_AsVector(Orb_Channel* channel) noexcept;
VORLANE_API Orb_TextChannel* Orb_AsText(Orb_Channel* channel) noexcept;
VORLANE_API Orb_MatrixChannel* Orb_AsMatrix(Orb_Channel* channel) noexcept;

// Makers of child channels by type GUID. The built-in kinds are known from
// the start; a library that offers a kind of its own registers it when it
// is loaded. Registering a GUID again replaces its maker.
using Orb_ChannelMaker = std::unique_ptr<Orb_Channel> (*)();
VORLANE_API void Orb_RegisterChannelType(const GUID& type, Orb_ChannelMaker maker);
VORLANE_API std::unique_ptr<Orb_Channel> Orb_MakeChannel(const GUID& type);

VORLANE_API extern const GUID kOrbVectorChannelGuid;  // {9D045960-EAC2-4C40-9BBF-10F32F7FA305}
VORLANE_API extern const GUID kOrbTextChannelGuid;    // {6E6FB247-4627-4FBE-8973-48344F23881E}
VORLANE_API extern const GUID kOrbMatrixChannelGuid;  // {2F605354-314D-4775-86E4-1F733550B227}

// Channel files: a sequence of tagged blocks {tag, size, data}. The saver
// writes blocks in order; the loader reads them back in the same order.
class VORLANE_API OrbFileSaver {
public:
    OrbFileSaver();
    ~OrbFileSaver();
    OrbFileSaver(const OrbFileSaver&) = delete;
    OrbFileSaver& operator=(const OrbFileSaver&) = delete;

    // Starts a block. A tag is 1 to 255 characters.
    bool SaveTag(const char* tag);
    // The size of the block's data; the data that follows must add up to it.
    bool SaveBlockSize(std::uint32_t size);
    bool SaveDataToFile(const void* data, std::uint32_t length);

    // The file as bytes; empty when a block is incomplete or a call failed.
    bool Bytes(std::vector<std::uint8_t>& out) const;
    // Writes the bytes to `path` (replacing it).
    bool WriteFile(const char* path) const;

private:
    bool Complete() const;
    std::vector<std::uint8_t> bytes_;
    bool failed_ = false;
    bool sizeGiven_ = true;
    std::uint64_t blockLeft_ = 0;
};

class VORLANE_API OrbFileLoader {
public:
    // False when the bytes are not a well-formed channel file (bad header, a
    // block that runs past the end): nothing can be read then.
    bool Open(std::vector<std::uint8_t> bytes);
    bool ReadFile(const char* path);

    // When the next unread block has this tag: makes it the current block,
    // moves past it and gives true. Otherwise nothing changes.
    bool GetInfoIfTag(const char* tag);
    // The current block's size (0 when there is none).
    std::uint32_t GetTagDataSize() const;
    // Copies up to `capacity` bytes of the current block to `target`;
    // the number of bytes copied, or -1 without a current block.
    long CopyTagDataToPointer(void* target, std::uint32_t capacity) const;

private:
    struct Block {
        std::string tag;
        std::size_t offset;
        std::uint32_t size;
    };
    std::vector<std::uint8_t> bytes_;
    std::vector<Block> blocks_;
    std::size_t next_ = 0;
    const Block* current_ = nullptr;
};

// The host's combo box, reached through an opaque window handle. Only the
// messages a plug-in sends are answered.
struct HWND__;
using HWND = HWND__*;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT = unsigned;

constexpr UINT CB_ADDSTRING = 0x0143;
constexpr UINT CB_GETCURSEL = 0x0147;
constexpr UINT CB_GETLBTEXT = 0x0148;
constexpr UINT CB_GETLBTEXTLEN = 0x0149;
constexpr UINT CB_SETCURSEL = 0x014E;
constexpr LRESULT CB_ERR = -1;

VORLANE_API HWND Orb_CreateComboBox();
VORLANE_API void Orb_DestroyComboBox(HWND window);
// CB_ADDSTRING (0, text) -> index; CB_SETCURSEL (index or -1, 0) -> index or
// CB_ERR; CB_GETCURSEL -> index or CB_ERR; CB_GETLBTEXTLEN (index) -> length
// or CB_ERR; CB_GETLBTEXT (index, buffer) -> length, copies the text and its
// zero (the buffer must hold CB_GETLBTEXTLEN + 1). Unknown handles and
// messages give CB_ERR.
VORLANE_API LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The host's tick count: monotonic nanoseconds, from a source that a host
// (or a test) may replace for everything in the process.
using Orb_TickSource = std::uint64_t (*)();
VORLANE_API std::uint64_t Orb_MonotonicNs();
// Installs `source` (null: the monotonic clock again); returns the old one.
VORLANE_API Orb_TickSource Orb_SetTickSource(Orb_TickSource source);
