// Parse throughput of a large script into model records, beside expat
// tokenising the same bytes with empty handlers.
//
// The script is generated well-formed (expat must accept it) and large:
// thousands of objects, assets, effects and capabilities with names, states,
// locations, times, raw texts and comments. Both parsers take it in chunks of
// 16384 bytes, the size in which the engine reads scripts. Ours builds the full
// record model (interned names, lists, one heap record per element) and frees
// it again in every iteration (outside the timed part, see BM_ParseRecords).
#include "bench/BenchMain.h"

#include "engine/runtime/ScriptTime.h"
#include "engine/script/Parser.h"

#include <expat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

using namespace Sorn_Engine_ns;

namespace {

constexpr std::size_t kChunk = 16384;

std::string Generate() {
    std::string s;
    s.reserve(4 << 20);
    s += "<sorn>\n<version>1.0.0</version>\n";
    const char* heights[] = {"floor", "waist", "head", "ceiling"};
    const char* places[] = {"n", "ne", "e", "se", "s", "sw", "w", "nw", "c"};
    for (int e = 0; e < 40; ++e) {
        const std::string ex = std::to_string(e);
        s += "<experience><name>storm_" + ex + "</name><level>high</level><exclusive>no</exclusive>\n";
        s += "<fragment><name>act_" + ex + "</name>\n";
        for (int o = 0; o < 60; ++o) {
            const std::string id = ex + "_" + std::to_string(o);
            s += " <object><name>flash_" + id + "</name><state>on</state><state>glow_" + std::to_string(o % 7) +
                 "</state>\n  <location>" + places[o % 9] + " " + places[(o + 3) % 9] + "<height>" +
                 heights[o % 4] + "</height></location>\n  <start_time>+00:00:" + std::to_string(10 + o % 50) +
                 ".5</start_time><duration>+1:30</duration><importance>very_high</importance>\n"
                 "  <repeat><count>3</count><gap>+2.5</gap></repeat>\n"
                 "  <comment> Lightning over the Hills, seen from the North-East (take " +
                 id + ") </comment>\n </object>\n";
            s += " <event><name>thunder_" + id + "</name><duration>+0.5</duration></event>\n";
        }
        s += "</fragment></experience>\n";
    }
    for (int m = 0; m < 20; ++m) {
        const std::string mx = std::to_string(m);
        s += "<media><name>soundtrack_" + mx + "</name><fragment><name>scene_" + mx + "</name>\n";
        for (int a = 0; a < 100; ++a) {
            const std::string id = mx + "_" + std::to_string(a);
            s += " <asset><name>rumble_" + id + "</name><state>on</state><type>wav</type><value> Sounds/Rumble " +
                 id + ".wav</value><shareable>yes</shareable></asset>\n";
            s += " <effect><name>red_" + id + "</name><state>on</state><state>dim</state><type>light</type>"
                 "<value>red</value><parameter>intensity=0.8, fade=250ms</parameter></effect>\n";
        }
        s += "</fragment></media>\n";
    }
    for (int d = 0; d < 10; ++d) {
        const std::string dx = std::to_string(d);
        s += "<device><name>lamp_" + dx + "</name><vendor>Acme Lights Ltd.</vendor><device_id>LAMP-" + dx +
             "</device_id><device_command_version>1.2." + dx + "</device_command_version>\n<fragment>\n";
        for (int c = 0; c < 50; ++c) {
            s += " <capability><name>colour_" + dx + "_" + std::to_string(c) +
                 "</name><type>light</type><effect>red</effect><effect>blue</effect><quality>high</quality>"
                 "<location>" +
                 places[c % 9] + "<height>" + heights[c % 4] + "</height></location></capability>\n";
        }
        s += "</fragment></device>\n";
    }
    s += "</sorn>\n";
    return s;
}

const std::string& Script() {
    static const std::string script = Generate();
    return script;
}

alignas(16) unsigned char fakeSourceStorage[64];
Source* const kSource = reinterpret_cast<Source*>(fakeSourceStorage);

// One whole parse into records, up to the install command that holds them.
struct Parsed {
    ScriptParser* parser = nullptr;
    ScriptInstallCommand* command = nullptr;

    std::size_t Sections() const {
        return command ? command->Experiences().size() + command->Media().size() + command->Devices().size() : 0;
    }
    // Frees the records (the installer's work in the engine) and the parser.
    void Release() {
        if (command) command->Release();
        if (parser) parser->Release();
        command = nullptr;
        parser = nullptr;
    }
};

Parsed ParseIntoRecords(const std::string& text) {
    Parsed result;
    result.parser = ScriptParser::Create(2);
    const std::uint16_t space = 1;
    const ScriptTime time(0, ScriptTime::kRelative);
    if (!result.parser || !result.parser->Begin(&space, &time, &kSource)) return result;
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, text.size() - at);
        result.parser->Parse(text.data() + at, static_cast<std::uint32_t>(n));
    }
    result.command = result.parser->TakeInstallCommand();
    return result;
}

bool BuildsAllSections(benchmark::State& state, const std::string& text) {
    Parsed check = ParseIntoRecords(text);
    const bool ok = check.Sections() == 70;
    check.Release();
    if (!ok) state.SkipWithError("the generated script did not build its 70 sections");
    return ok;
}

// Bytes to records. Freeing the records is the installer's work in the
// engine, so it runs outside the timed part here; BM_ParseAndFreeRecords
// shows the whole round trip.
void BM_ParseRecords(benchmark::State& state) {
    const std::string& text = Script();
    if (!BuildsAllSections(state, text)) return;
    for (auto _ : state) {
        Parsed parsed = ParseIntoRecords(text);
        state.PauseTiming();
        parsed.Release();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseAndFreeRecords(benchmark::State& state) {
    const std::string& text = Script();
    if (!BuildsAllSections(state, text)) return;
    for (auto _ : state) ParseIntoRecords(text).Release();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void XMLCALL StartElement(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL EndElement(void*, const XML_Char*) {}
void XMLCALL CharacterData(void*, const XML_Char*, int) {}

bool ExpatTokenise(const std::string& text) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) return false;
    XML_SetElementHandler(parser, StartElement, EndElement);
    XML_SetCharacterDataHandler(parser, CharacterData);
    bool ok = true;
    for (std::size_t at = 0; ok && at < text.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, text.size() - at);
        const bool last = at + n == text.size();
        ok = XML_Parse(parser, text.data() + at, static_cast<int>(n), last) == XML_STATUS_OK;
    }
    XML_ParserFree(parser);
    return ok;
}

void BM_ExpatEmptyHandlers(benchmark::State& state) {
    const std::string& text = Script();
    if (!ExpatTokenise(text)) {
        state.SkipWithError("expat rejected the generated script");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(ExpatTokenise(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ParseRecords)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ParseAndFreeRecords)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExpatEmptyHandlers)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

SORN_BENCH_MAIN({"parse_vs_expat", "BM_ParseRecords/min_time:2.000", "BM_ExpatEmptyHandlers/min_time:2.000",
                 sorn_bench::Ratio::Throughput});
