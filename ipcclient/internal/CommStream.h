// One message stream on a slot of the communication system, as the writer
// (the process that opened it) or the reader (the process that accepted it).
#pragma once

#include "ipcclient/Export.h"
#include "ipcclient/IPComms.h"

#include <cstdint>
#include <memory>

class ThisCommSystem;

namespace Sorn_IPC {

class CommStream final : public IIPCStream {
public:
    enum class Side { Writer, Reader };

    // `sequence`, `target` and `writer` are what the slot held when the
    // stream was opened or accepted; every later operation checks them again.
    CommStream(std::shared_ptr<ThisCommSystem> comm, Side side, std::uint16_t slot, std::uint32_t sequence,
               std::uint16_t target, std::uint16_t writer);

    void Close(bool abandon) override;
    StatusCode Transfer(void* buffer, std::uint32_t& length, std::uint32_t timeoutMs) override;
    std::uint16_t GetWriterModule() override { return m_writer; }
    bool GetProvenWriter(std::uint16_t& module, std::uint8_t& type) override;

    std::uint16_t Slot() const { return m_slot; }

private:
    ~CommStream() override = default;

    // False once the slot has been ended and handed to another stream: from
    // then on nothing may be done to it in our name.
    bool SlotStillOurs() const;

    std::shared_ptr<ThisCommSystem> m_comm;
    Side m_side;
    std::uint16_t m_slot;
    std::uint32_t m_sequence;
    std::uint16_t m_target;
    std::uint16_t m_writer;
};

}  // namespace Sorn_IPC
