// The two stream objects through which message bodies of any length reach
// callers: an output stream holds one open outgoing message whose extra data
// the caller writes (through the Write entry of the object that handed it
// out) before it sends it; an input stream holds one received message whose
// extra data the caller reads. Engine clients, devices, device clients and
// the other peer objects use the same two classes.
#pragma once

#include "interfaces/InterfaceObject.h"
#include "interfaces/Sorn_Interfaces.h"

#include <cstdint>
#include <mutex>

namespace General {
class TimeOutManager;
}

namespace Sorn_Interfaces {

class OutStream final : public InterfaceObject {
public:
    // Takes the open writer (a message whose header and payload are written).
    // Null on failure: the writer is then abandoned and `status` says why.
    static Sorn_IStreamOut1_1* Create(IIPCStream* writer, StatusForm form, StatusCode& status);

    // One transfer of `length` bytes into the message. A transfer that fails
    // abandons the message, so that no later Send delivers it cut short.
    // 7 once the message is sent, cancelled or abandoned.
    StatusCode Write(const void* data, std::uint32_t length, std::uint32_t& written, std::uint32_t timeoutMs);

    Sorn_IStreamOut1_1* Table() { return &m_table; }

    ~OutStream() override;

private:
    explicit OutStream(IIPCStream* writer, StatusForm form);

    // Ends the held writer: delivered (abandon false) or discarded; 7 when
    // there was none.
    StatusCode EndWriter(bool abandon);

    // Table entries.
    void Release();
    Sorn_TStatus1 Send(std::uint32_t timeoutMs);
    Sorn_TStatus1 Cancel(std::uint32_t timeoutMs);
    bool IsLocal() { return false; }

    Sorn_IStreamOut1_1 m_table{};
    std::mutex m_writerMutex;
    IIPCStream* m_writer;
};

class InStream final : public InterfaceObject {
public:
    // Takes the reader (positioned after the payload). Null on failure: the
    // reader is then closed and `status` says why.
    static Sorn_IStreamIn1_1* Create(IIPCStream* reader, StatusForm form, StatusCode& status);

    // One transfer of up to `size` bytes with the manager's time left; 1 while
    // more follows, 7 once the stream is cancelled.
    StatusCode Read(void* buffer, std::uint32_t size, std::uint32_t& read, General::TimeOutManager& timeout);

    Sorn_IStreamIn1_1* Table() { return &m_table; }

    ~InStream() override;

private:
    explicit InStream(IIPCStream* reader, StatusForm form);

    StatusCode EndReader(bool abandon);

    // Table entries.
    void Release();
    Sorn_TStatus1 Cancel();
    bool IsLocal() { return false; }

    Sorn_IStreamIn1_1 m_table{};
    std::mutex m_readerMutex;
    IIPCStream* m_reader;
};

// Releases a stream handed to a callback that never got to run (a job that
// is dropped, a callback that is not set).
void ReleaseStream(Sorn_IStreamIn1_1* stream);

// The Write and Read entries of the client objects: the stream argument is
// looked up among the live streams and its class checked (anything else:
// InvalidParameters, 4), a null `data` with a non-zero length is refused
// the same way, and the result is the internal status.
StatusCode WriteToStream(const Sorn_IStreamOut1_1* stream, const void* data, std::uint32_t length,
                         std::uint32_t* written, std::uint32_t timeoutMs);
StatusCode ReadFromStream(const Sorn_IStreamIn1_1* stream, void* buffer, std::uint32_t size, std::uint32_t* read,
                          std::uint32_t timeoutMs);

}  // namespace Sorn_Interfaces
