// Status values of the system: the internal code carried inside the libraries
// and the public number handed out at the client boundary.
#pragma once

#include "platform/Export.h"

#include <cstdint>

// Which table a caller converts with: the 1.1 tables know "Sorn System is
// installed but not running" (2015), the 1.0 tables do not.
enum class StatusForm { V1_1, V1_0 };

class SORN_PLATFORM_API StatusCode {
public:
    enum Code : std::int32_t {
        Ok = 0,
        MoreDataAvailable = 1,
        InterfaceUnavailable = 2,
        TimeOut = 3,
        InvalidParameters = 4,
        InsufficientMemory = 5,
        Cancelled = 6,
        NotConnected = 7,
        FunctionNotSupported = 8,
        Stopped = 9,
        DataFault = 10,
        IncompatibleVersion = 11,
        NotAvailable = 12,
        NotInstalled = 13,
        UnknownVersion = 14,
        AlreadyInProgress = 15,
        InternalError = 16,
        InstalledButNotRunning = 17,
    };

    // A result that was never set reads as "Internal error".
    StatusCode() = default;
    // Any value is kept as given; conversions map unknown values.
    StatusCode(std::int32_t code) : m_code(code) {}  // NOLINT: implicit on purpose
    StatusCode(const StatusCode&) = default;
    StatusCode& operator=(const StatusCode&) = default;

    std::int32_t GetCode() const { return m_code; }

    bool operator==(const StatusCode& other) const { return m_code == other.m_code; }
    bool operator!=(const StatusCode& other) const { return m_code != other.m_code; }
    bool operator==(std::int32_t code) const { return m_code == code; }
    bool operator!=(std::int32_t code) const { return m_code != code; }
    bool operator==(Code code) const { return m_code == code; }
    bool operator!=(Code code) const { return m_code != code; }

    // Internal code -> public number; unknown codes give 2009.
    static std::uint32_t ToPublic(std::int32_t code, StatusForm form);
    // Public number -> internal code; unknown numbers give FunctionNotSupported.
    static std::int32_t FromPublic(std::uint32_t number, StatusForm form);
    // Text of a public number after a round trip through both conversions;
    // never null, never empty.
    static const char* PublicText(std::uint32_t number, StatusForm form);

    std::uint32_t ToPublic(StatusForm form) const { return ToPublic(m_code, form); }

private:
    std::int32_t m_code = InternalError;
};
