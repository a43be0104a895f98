/*
 * Wraps one IPC message in an object that callers use through a function table: OutStream for
 * writing, InStream for reading. Each holds a single IIPCStream pointer under a mutex, and a null
 * pointer means that the message has ended. Send, Cancel, Release and a failed Write all end an
 * outgoing message, and whichever comes first decides its fate. WriteToStream and ReadFromStream
 * are the way in for other objects: they pin the stream behind a table pointer, guard it and then
 * call its Write or Read.
 */
#include "interfaces/DeviceCommandStream.h"

#include "general/TimeOutManager.h"
#include "interfaces/Framing.h"
#include "interfaces/Thunk.h"
#include "interfaces/internal/Pinned.h"

#include <new>

namespace Sorn_Interfaces {

namespace {

void CloseStream(IIPCStream* stream, bool abandon) {
    // Null and a writer reported as not connected are skipped, so callers can pass whatever they
    // hold.
    if (stream && !IsIPCWriterNotConnected(stream)) stream->Close(abandon);
}

}  // namespace

// Takes the IPC stream out of its holder under its mutex and ends it once.
static StatusCode EndHeldStream(std::mutex& mutex, IIPCStream*& held, bool abandon) {
    IIPCStream* stream = nullptr;
    {
        // Only the pointer swap needs the lock; the close runs after it. If Send and Cancel race,
        // one gets the pointer and the other finds null and returns NotConnected.
        std::lock_guard<std::mutex> lock(mutex);
        stream = held;
        held = nullptr;
    }
    if (!stream) return StatusCode::NotConnected;
    CloseStream(stream, abandon);
    return StatusCode::Ok;
}

// --- OutStream --------------------------------------------------------------

OutStream::OutStream(IIPCStream* writer, StatusForm form) : InterfaceObject(form), m_writer(writer) {
    m_table.Release = Thunk<&OutStream::Release, Sorn_IStreamOut1_1>;
    m_table.Send = Thunk<&OutStream::Send, Sorn_IStreamOut1_1>;
    m_table.Cancel = Thunk<&OutStream::Cancel, Sorn_IStreamOut1_1>;
    m_table.IsLocal = Thunk<&OutStream::IsLocal, Sorn_IStreamOut1_1>;
    PublishTable(&m_table);
    EnableDispatch();
    EndConstruction();
}

// Covers a stream destroyed with its message still open: the unsent message is discarded, not
// delivered half written.
OutStream::~OutStream() { CloseStream(m_writer, true); }

Sorn_IStreamOut1_1* OutStream::Create(IIPCStream* writer, StatusForm form, StatusCode& status) {
    try {
        OutStream* s = new OutStream(writer, form);
        status = StatusCode::Ok;
        return s->Table();
    } catch (const StatusCode& st) {
        status = st;
    } catch (const std::bad_alloc&) {
        status = StatusCode::InsufficientMemory;
    }
    // Reached only when construction threw. The destructor does not run then, so the writer,
    // already owned by this call, must be ended here.
    CloseStream(writer, true);
    return nullptr;
}

StatusCode OutStream::EndWriter(bool abandon) { return EndHeldStream(m_writerMutex, m_writer, abandon); }

StatusCode OutStream::Write(const void* data, std::uint32_t length, std::uint32_t& written,
                            std::uint32_t timeoutMs) {
    written = 0;
    // Held for the whole transfer, so a Send or Cancel from another thread waits until this write
    // is done and cannot close the writer under it.
    std::lock_guard<std::mutex> lock(m_writerMutex);
    if (!m_writer) return StatusCode::NotConnected;
    const StatusCode st = WriteAll(m_writer, data, length, timeoutMs);
    if (st != StatusCode::Ok) {
        // The message would arrive cut short and look whole: discard it.
        m_writer->Close(true);
        m_writer = nullptr;
        return st;
    }
    // All or nothing: the count is the full length on success and stays 0 on failure, even if part
    // of the data went out.
    written = length;
    return st;
}

void OutStream::Release() {
    // Discards a message that was not sent. After Send the writer is already null, so this does
    // nothing and its NotConnected is ignored.
    EndWriter(true);
    Close();
}

Sorn_TStatus1 OutStream::Send(std::uint32_t) {
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    // Closing without abandon is what delivers the message; the timeout argument is unused.
    return ToPublic(EndWriter(false));
}

Sorn_TStatus1 OutStream::Cancel(std::uint32_t) {
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    return ToPublic(EndWriter(true));
}

// --- InStream ---------------------------------------------------------------

InStream::InStream(IIPCStream* reader, StatusForm form) : InterfaceObject(form), m_reader(reader) {
    m_table.Release = Thunk<&InStream::Release, Sorn_IStreamIn1_1>;
    m_table.Cancel = Thunk<&InStream::Cancel, Sorn_IStreamIn1_1>;
    m_table.IsLocal = Thunk<&InStream::IsLocal, Sorn_IStreamIn1_1>;
    PublishTable(&m_table);
    EnableDispatch();
    EndConstruction();
}

InStream::~InStream() { CloseStream(m_reader, false); }

Sorn_IStreamIn1_1* InStream::Create(IIPCStream* reader, StatusForm form, StatusCode& status) {
    try {
        InStream* s = new InStream(reader, form);
        status = StatusCode::Ok;
        return s->Table();
    } catch (const StatusCode& st) {
        status = st;
    } catch (const std::bad_alloc&) {
        status = StatusCode::InsufficientMemory;
    }
    CloseStream(reader, true);
    return nullptr;
}

StatusCode InStream::EndReader(bool abandon) { return EndHeldStream(m_readerMutex, m_reader, abandon); }

StatusCode InStream::Read(void* buffer, std::uint32_t size, std::uint32_t& read, General::TimeOutManager& timeout) {
    read = 0;
    std::lock_guard<std::mutex> lock(m_readerMutex);
    if (!m_reader) return StatusCode::NotConnected;
    std::uint32_t n = size;
    const StatusCode st = m_reader->Transfer(buffer, n, timeout.GetTimeLeft());
    // Transfer overwrites n with its count. One above size cannot describe the buffer and is
    // reported as 0. The count is set whatever the status, because a partial read has data too.
    read = n <= size ? n : 0;
    return st;
}

void InStream::Release() {
    EndReader(false);
    Close();
}

Sorn_TStatus1 InStream::Cancel() {
    UseGuard use(*this);
    if (!use) return Sorn_Status_NotAvailable;
    return ToPublic(EndReader(true));
}

// --- helpers of the client objects --------------------------------------------

void ReleaseStream(Sorn_IStreamIn1_1* stream) {
    if (stream) stream->Release(stream);
}

StatusCode WriteToStream(const Sorn_IStreamOut1_1* stream, const void* data, std::uint32_t length,
                         std::uint32_t* written, std::uint32_t timeoutMs) {
    if (written) *written = 0;
    if (!data && length) return StatusCode::InvalidParameters;
    // The pin fails for a pointer that is not a live stream of this class, so the object is not
    // touched before that is known.
    Pinned<OutStream> s(stream);
    if (!s) return StatusCode::InvalidParameters;
    UseGuard use(*s.get());
    if (!use) return StatusCode::InvalidParameters;
    std::uint32_t n = 0;
    const StatusCode st = s->Write(data, length, n, timeoutMs);
    if (written) *written = n;
    return st;
}

StatusCode ReadFromStream(const Sorn_IStreamIn1_1* stream, void* buffer, std::uint32_t size, std::uint32_t* read,
                          std::uint32_t timeoutMs) {
    if (read) *read = 0;
    if (!buffer && size) return StatusCode::InvalidParameters;
    Pinned<InStream> s(stream);
    if (!s) return StatusCode::InvalidParameters;
    UseGuard use(*s.get());
    // A stream that can no longer be used counts as a bad argument here, not as NotAvailable.
    if (!use) return StatusCode::InvalidParameters;
    General::TimeOutManager timeout(timeoutMs);
    std::uint32_t n = 0;
    const StatusCode st = s->Read(buffer, size, n, timeout);
    if (read) *read = n;
    return st;
}

}  // namespace Sorn_Interfaces
