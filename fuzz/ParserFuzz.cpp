// libFuzzer target for the script parser: script text is outside input, so
// no byte sequence may crash, hang, leak or overrun the parser.
//
// Each input is parsed three times: whole and in small chunks of varying size
// with notes listening, both finished (every open element builds its record)
// and dumped, and the two dumps must be equal, since neither where the text is
// cut nor the notes may matter; and
// in chunks once more, then dropped with Release (open elements are
// destroyed unfinished).
#include "engine/runtime/ScriptTime.h"
#include "engine/script/Parser.h"
#include "engine/script/RecordDump.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// Feeds `text` to `feed` in chunks of 1 to 97 bytes, the sizes drawn from a
// generator seeded by the length, so that one input always splits alike.
template <class Feed>
void InChunks(const char* text, std::size_t size, Feed feed) {
    std::uint32_t state = static_cast<std::uint32_t>(size) * 2654435761u + 1;
    for (std::size_t at = 0; at < size;) {
        state = state * 1664525u + 1013904223u;
        std::size_t chunk = 1 + (state >> 24) % 97;
        if (chunk > size - at) chunk = size - at;
        feed(text + at, chunk);
        at += chunk;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);

    // Random times draw from rand(): the same seed for both parses makes them
    // draw alike.
    std::srand(1);
    ScriptDumper whole;
    whole.Feed(text, size);
    const std::string wholeDump = whole.Finish();

    // The chunked parse also has notes listening (as sorn-dump --warnings):
    // they must change nothing of what is kept.
    std::srand(1);
    ScriptDumper chunked;
    std::size_t notes = 0;
    chunked.SetNotes([&notes](unsigned, const std::string& what) { notes += what.size(); });
    InChunks(text, size, [&](const char* p, std::size_t n) { chunked.Feed(p, n); });
    const std::string chunkedDump = chunked.Finish();
    if (wholeDump != chunkedDump) {
        std::fprintf(stderr, "parsed whole:\n%s\nparsed in chunks:\n%s\n", wholeDump.c_str(),
                     chunkedDump.c_str());
        __builtin_trap();
    }

    ScriptParser* dropped = Begun();
    InChunks(text, size, [&](const char* p, std::size_t n) { dropped->Parse(p, static_cast<std::uint32_t>(n)); });
    dropped->Release();
    return 0;
}
