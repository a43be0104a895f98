#include "ipcclient/internal/CommStream.h"

#include "platform/ThisCommSystem.h"

namespace Sorn_IPC {

CommStream::CommStream(std::shared_ptr<ThisCommSystem> comm, Side side, std::uint16_t slot,
                       std::uint32_t sequence, std::uint16_t target, std::uint16_t writer)
    : m_comm(std::move(comm)), m_side(side), m_slot(slot), m_sequence(sequence), m_target(target),
      m_writer(writer) {}

bool CommStream::SlotStillOurs() const {
    ThisCommSystem::StreamInfo info;
    if (!m_comm->GetStreamInfo(m_slot, info)) return false;
    return info.Sequence == m_sequence && info.TargetModule == m_target && info.WriterModule == m_writer;
}

void CommStream::Close(bool abandon) {
    try {
        if (SlotStillOurs()) {
            if (m_side == Side::Writer) {
                if (abandon) m_comm->CancelStreamWriter(m_target, m_slot);
                else m_comm->ReleaseStreamWriter(m_target, m_slot);
            } else {
                if (abandon) m_comm->CancelStreamReader(m_target, m_slot);
                else m_comm->ReleaseStreamReader(m_target, m_slot);
            }
        }
    } catch (...) {
        // The stream ends for the caller either way; the communication
        // system's clean-up frees a side that could not be ended here.
    }
    delete this;
}

bool CommStream::GetProvenWriter(std::uint16_t& module, std::uint8_t& type) {
    module = 0;
    type = 0;
    try {
        return m_side == Side::Reader && m_comm->TakeStreamProof(m_slot, m_sequence, module, type);
    } catch (...) {
        return false;
    }
}

StatusCode CommStream::Transfer(void* buffer, std::uint32_t& length, std::uint32_t timeoutMs) {
    try {
        if (!SlotStillOurs()) {
            length = 0;
            return StatusCode(StatusCode::NotConnected);
        }
        // An empty transfer is legal for our callers (a message without
        // extra data); the communication system refuses a null pointer.
        unsigned char none = 0;
        if (buffer == nullptr) {
            if (length != 0) return StatusCode(StatusCode::InvalidParameters);
            buffer = &none;
        }
        if (m_side == Side::Writer) {
            const std::uint32_t asked = length;
            const StatusCode st = m_comm->WritePacket(m_target, m_slot, buffer, length, timeoutMs);
            // A quick reader may take the bytes and release its end before the
            // write returns: every byte is in, so the write succeeded.
            if (st == StatusCode::Stopped && length == asked) return StatusCode(StatusCode::Ok);
            return st;
        }
        return m_comm->ReadPacket(m_target, m_slot, buffer, length, timeoutMs);
    } catch (...) {
        length = 0;
        return StatusCode(StatusCode::InternalError);
    }
}

}  // namespace Sorn_IPC
