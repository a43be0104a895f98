// The lock that serialises opening the engine link across every plug-in
// instance of the user: a lock file in the user's runtime directory, held
// with flock, so the kernel lets it go when its holder dies.
#pragma once

#include <cstdint>
#include <string>

namespace Sorn_Plugin {

class LinkLock {
public:
    static constexpr const char* kName = "1C89DC33-EC61-4b97-ADC4-10ABEBFB537E";
    static constexpr std::uint32_t kWaitMs = 10000;

    // Takes the lock, waiting at most `waitMs`.
    explicit LinkLock(std::uint32_t waitMs = kWaitMs);
    ~LinkLock();
    LinkLock(const LinkLock&) = delete;
    LinkLock& operator=(const LinkLock&) = delete;

    bool Held() const { return fd_ >= 0; }

    // The lock file's path: the user's runtime directory /run/user/<uid>
    // when it is a directory of the user's own that nobody else may write,
    // else a private folder .sorn in the home directory that the user
    // database names (made 0700, checked the same way); empty when neither
    // can be trusted.
    static std::string Path();

private:
    int fd_ = -1;
};

}  // namespace Sorn_Plugin
