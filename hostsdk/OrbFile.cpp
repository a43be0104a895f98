// Channel files: "ORBF", a u32 format version (1), then blocks of
// {u8 tag length, tag, u32 size, size bytes}, all numbers little-endian.
#include "hostsdk/Vorlane.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Four characters without a terminator, so it is compared by length and not as a string.
constexpr char kMagic[4] = {'O', 'R', 'B', 'F'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kHeaderSize = 8;
// A channel file is small; refuse anything that could only be garbage.
constexpr std::size_t kMaxFileSize = 64u << 20;

// Low byte first: 0x01020304 is stored as 04 03 02 01.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Needs four readable bytes at p. Each byte is widened before its shift, since shifting a promoted
// int by 24 could reach the sign bit.
std::uint32_t GetU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

// The header goes in at once, so a saver without blocks already holds an 8-byte file. A fresh
// saver has to count as complete, or the first SaveTag would fail.
OrbFileSaver::OrbFileSaver() {
    bytes_.insert(bytes_.end(), kMagic, kMagic + 4);
    PutU32(bytes_, kFormatVersion);
}

OrbFileSaver::~OrbFileSaver() = default;

// Calls must come as tag, size, data. A call out of order sets failed_, which nothing here resets,
// so the caller may check just the final result. The length has to fit one byte, hence 1 to 255.
bool OrbFileSaver::SaveTag(const char* tag) {
    const std::size_t length = tag ? std::strlen(tag) : 0;
    if (failed_ || !Complete() || length == 0 || length > 255) {
        failed_ = true;
        return false;
    }
    bytes_.push_back(static_cast<std::uint8_t>(length));
    bytes_.insert(bytes_.end(), tag, tag + length);
    // Opens the block: data is refused and the file counts as incomplete until SaveBlockSize is
    // called.
    sizeGiven_ = false;
    return true;
}

bool OrbFileSaver::SaveBlockSize(std::uint32_t size) {
    if (failed_ || sizeGiven_) {
        failed_ = true;
        return false;
    }
    PutU32(bytes_, size);
    sizeGiven_ = true;
    blockLeft_ = size;
    return true;
}

// Data may come in pieces that add up to the block size, such as 2 and 3 bytes for a size of 5.
// Null is accepted for a length of 0.
bool OrbFileSaver::SaveDataToFile(const void* data, std::uint32_t length) {
    if (failed_ || !sizeGiven_ || length > blockLeft_ || (length && !data)) {
        failed_ = true;
        return false;
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + length);
    blockLeft_ -= length;
    return true;
}

bool OrbFileSaver::Complete() const { return sizeGiven_ && blockLeft_ == 0; }

bool OrbFileSaver::Bytes(std::vector<std::uint8_t>& out) const {
    out.clear();
    if (failed_ || !Complete()) return false;
    out = bytes_;
    return true;
}

bool OrbFileSaver::WriteFile(const char* path) const {
    std::vector<std::uint8_t> bytes;
    // Checked before opening, because O_TRUNC would already have emptied an existing file.
    if (!path || !Bytes(bytes)) return false;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop goes on from what was accepted.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // close stands first so that it also runs after a short write; its result counts because it
    // can report a late write error.
    const bool ok = ::close(fd) == 0 && done == bytes.size();
    return ok;
}

// The former content is dropped first, so a failed Open leaves an empty loader. Blocks are
// gathered in a local list and taken over once the whole file has parsed.
bool OrbFileLoader::Open(std::vector<std::uint8_t> bytes) {
    bytes_.clear();
    blocks_.clear();
    next_ = 0;
    current_ = nullptr;
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, 4) != 0 ||
        GetU32(bytes.data() + 4) != kFormatVersion)
        return false;
    std::vector<Block> blocks;
    std::size_t pos = kHeaderSize;
    while (pos < bytes.size()) {
        const std::size_t tagLength = bytes[pos];
        // Comparing with the bytes that remain, rather than adding to pos, keeps large numbers
        // from wrapping around.
        if (tagLength == 0 || bytes.size() - pos < 1 + tagLength + 4) return false;
        Block b;
        b.tag.assign(reinterpret_cast<const char*>(bytes.data()) + pos + 1, tagLength);
        b.size = GetU32(bytes.data() + pos + 1 + tagLength);
        b.offset = pos + 1 + tagLength + 4;
        // The check above guarantees that offset is within the file, so this subtraction cannot go
        // below zero.
        if (bytes.size() - b.offset < b.size) return false;
        pos = b.offset + b.size;
        blocks.push_back(std::move(b));
    }
    bytes_ = std::move(bytes);
    blocks_ = std::move(blocks);
    return true;
}

bool OrbFileLoader::ReadFile(const char* path) {
    // Empty input fails to open but clears the loader, so a bad path does not leave the former
    // file readable.
    Open({});
    if (!path) return false;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
        // Checked after each chunk, so memory use stops soon after the limit even if the input
        // never ends.
        if (bytes.size() > kMaxFileSize) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok && Open(std::move(bytes));
}

// The loader advances on a match alone, so a caller can probe for an optional tag and then try
// another. After a mismatch the current block stays the one matched before.
bool OrbFileLoader::GetInfoIfTag(const char* tag) {
    if (!tag || next_ >= blocks_.size() || blocks_[next_].tag != tag) return false;
    current_ = &blocks_[next_++];
    return true;
}

std::uint32_t OrbFileLoader::GetTagDataSize() const { return current_ ? current_->size : 0; }

// Returns the bytes copied, cut to the capacity, or -1 without a current block or with a null
// target and a capacity above 0.
long OrbFileLoader::CopyTagDataToPointer(void* target, std::uint32_t capacity) const {
    if (!current_ || (!target && capacity)) return -1;
    const std::uint32_t n = current_->size < capacity ? current_->size : capacity;
    if (n) std::memcpy(target, bytes_.data() + current_->offset, n);
    return static_cast<long>(n);
}
