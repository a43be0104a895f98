// libFuzzer target for the script parser: script text is outside input, so
// no byte sequence may crash, hang, leak or overrun the parser.
//
// Each input is parsed twice: whole, then finished with TakeInstallCommand
// (every open element builds its record); and in small chunks of varying
// size, then dropped with Release (open elements are destroyed unfinished).
#include "engine/runtime/ScriptTime.h"
#include "engine/script/Parser.h"

#include <cstddef>
#include <cstdint>

using namespace Sorn_Engine_ns;

namespace {

// The parser only keeps the source pointer for the install command.
alignas(16) unsigned char fakeSourceStorage[64];
Source* const fakeSource = reinterpret_cast<Source*>(fakeSourceStorage);

ScriptParser* Begun() {
    ScriptParser* parser = ScriptParser::Create(2);
    if (!parser) __builtin_trap();
    const std::uint16_t space = 1;
    const ScriptTime time(0, ScriptTime::kRelative);
    if (!parser->Begin(&space, &time, &fakeSource)) __builtin_trap();
    return parser;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);

    ScriptParser* whole = Begun();
    whole->Parse(text, static_cast<std::uint32_t>(size));
    if (ScriptInstallCommand* command = whole->TakeInstallCommand()) command->Release();
    whole->Release();

    ScriptParser* chunked = Begun();
    std::uint32_t state = static_cast<std::uint32_t>(size) * 2654435761u + 1;
    for (std::size_t at = 0; at < size;) {
        state = state * 1664525u + 1013904223u;
        std::size_t chunk = 1 + (state >> 24) % 97;
        if (chunk > size - at) chunk = size - at;
        chunked->Parse(text + at, static_cast<std::uint32_t>(chunk));
        at += chunk;
    }
    chunked->Release();
    return 0;
}
