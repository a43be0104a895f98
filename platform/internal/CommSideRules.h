// The rules by which the two sides of a stream slot change state, as pure
// functions of the two side states, so that they can be read and tested as a
// table. Callers hold the table lock and carry out the event work that the
// outcome asks for.
#pragma once

#include <cstdint>

namespace Sorn_Sys::internal {

enum class CommSide : std::uint8_t { Reader = 0, Writer = 1 };

// Side states: 0 free, 1 offered, 2 active, 3 released, 4 cancelled. A value
// outside them (corrupt shared memory) counts as cancelled.
constexpr std::uint8_t NormalSideState(std::uint8_t s) { return s > 4 ? 4 : s; }

// The state packet operations act on: equal sides give that state; otherwise
// cancelled wins, then released, then a writer still offered, else active.
constexpr std::uint8_t CombinedStreamState(std::uint8_t reader, std::uint8_t writer) {
    reader = NormalSideState(reader);
    writer = NormalSideState(writer);
    if (reader == writer) return reader;
    if (reader == 4 || writer == 4) return 4;
    if (reader == 3 || writer == 3) return 3;
    if (writer == 1) return 1;
    return 2;
}

struct SideStates {
    std::uint8_t reader = 0;
    std::uint8_t writer = 0;
};

struct SideTransition {
    bool allowed = false;     // the requested change was made
    bool closeEvent = false;  // this process closes its event of the side
};

constexpr bool IsEnded(std::uint8_t s) { return s == 3 || s == 4; }

// Frees `side` when it has ended and the other side is free or ended too;
// freeing the reader goes on to the writer, freeing the writer takes an ended
// reader with it. True when `side` became free.
constexpr bool TryFreeSide(SideStates& s, CommSide side) {
    if (side == CommSide::Reader) {
        if (!IsEnded(s.reader) || !(s.writer == 0 || IsEnded(s.writer))) return false;
        s.reader = 0;
        TryFreeSide(s, CommSide::Writer);
        return true;
    }
    if (!IsEnded(s.writer) || !(s.reader == 0 || IsEnded(s.reader))) return false;
    s.writer = 0;
    if (IsEnded(s.reader)) s.reader = 0;
    return true;
}

// Whether a change of `side` to `to` waits only on this process creating a
// new event of the side (the 1 -> 2 changes); the caller then tries to create
// it and passes the result to ApplySideTransition.
constexpr bool TransitionNeedsNewEvent(SideStates s, CommSide side, std::uint8_t to) {
    const std::uint8_t reader = NormalSideState(s.reader);
    const std::uint8_t writer = NormalSideState(s.writer);
    if (to != 2) return false;
    if (side == CommSide::Reader) return reader == 1 && writer >= 2;
    return writer == 1 && reader == 0;
}

// Applies a request of `side` to go to `to`. A request to the current state,
// or to 1, is always refused. `eventCreated` says whether this process has
// just created the side's new event (only the 1 -> 2 changes look at it).
constexpr SideTransition ApplySideTransition(SideStates& s, CommSide side, std::uint8_t to, bool eventCreated) {
    s.reader = NormalSideState(s.reader);
    s.writer = NormalSideState(s.writer);
    std::uint8_t& own = side == CommSide::Reader ? s.reader : s.writer;
    SideTransition t;
    if (to == own || to == 1 || to > 4) return t;
    switch (own) {
    case 1:
        if (to == 4) {
            own = 4;
            t = {true, true};
            TryFreeSide(s, side);
        } else if (to == 2 && eventCreated && TransitionNeedsNewEvent(s, side, 2)) {
            own = 2;
            if (side == CommSide::Writer) s.reader = 1;
            t.allowed = true;
        }
        break;
    case 2:
        if (to == 3 || to == 4) {
            own = to;
            t = {true, true};
            TryFreeSide(s, side);
        }
        break;
    case 3:
    case 4:
        if (to == 0) t.allowed = TryFreeSide(s, side);
        break;
    default:
        break;
    }
    return t;
}

}  // namespace Sorn_Sys::internal
