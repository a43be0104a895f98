// sorn-dump: parses an effect script and prints the records it yields (see
// kManual). The script is read and parsed in pieces of 16384 bytes, as the
// engine reads scripts from applications.
#include "engine/script/RecordDump.h"
#include "tools/common/CommandLine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kManual[] =
    "usage: sorn-dump [--warnings] [FILE]\n"
    "\n"
    "Parses the effect script FILE (standard input when FILE is absent or \"-\") as the\n"
    "engine does and prints the records it yields.\n"
    "\n"
    "Options:\n"
    "  --warnings  also list on stderr what the parser drops, one line each:\n"
    "                sorn-dump: FILE:LINE: <what> is dropped: <why>\n"
    "              (a tag the language does not know, an object without a duration,\n"
    "              an asset without a state, an element still open at the end ...);\n"
    "              the records are the same with or without it\n"
    "  --help      this text\n"
    "  --version   the tool's version\n"
    "\n"
    "Output: one record or field per line, children indented by two blanks under\n"
    "their parent, in the order retractions, experiences, media, devices, e.g.\n"
    "  experience \"fireside\"\n"
    "    level 98 normal\n"
    "    exclusive not-given\n"
    "    fragment \"room\"\n"
    "      object \"dusk\"\n"
    "        importance 67108864\n"
    "        start relative 0\n"
    "Times print as their kind and milliseconds (forever, plain, relative,\n"
    "undefined); names the script left out print as auto:<kind>. The language is\n"
    "lenient: a script with faults still gives the records of what it holds.\n"
    "\n"
    "A script that yields no record at all prints \"(nothing)\"; the engine would install\n"
    "nothing from it either, so the tool says so on stderr and exits 3.\n"
    "\n"
    "Exit status: 0 records printed; 1 the input cannot be read; 2 a usage error;\n"
    "3 the script yields nothing.\n"
    "\n"
    "Example:\n"
    "  sorn-dump engine/script/examples/example.sorn\n"
    "  sorn-dump --warnings my-script.sorn >/dev/null\n";

}  // namespace

int main(int argc, char** argv) {
    tools::CommandLine args({"sorn-dump", kManual}, argc, argv);
    std::string path;
    bool havePath = false, warnings = false;
    // A second FILE never reaches Operand(), because havePath is already set by then, so it ends
    // in Unknown() like a misspelt option.
    while (args.Next()) {
        if (args.Flag("--warnings")) warnings = true;
        else if (!havePath && args.Operand(path)) havePath = true;
        else args.Unknown();
    }
    // From here on a missing FILE and a literal "-" are the same case, so useStdin alone decides
    // what is opened, named in messages and closed.
    if (!havePath) path = "-";
    const bool useStdin = path == "-";
    std::FILE* in = useStdin ? stdin : std::fopen(path.c_str(), "rb");
    if (!in) {
        tools::Error("sorn-dump", "cannot open %s: %s", path.c_str(), std::strerror(errno));
        return 1;
    }

    Sorn_Engine_ns::ScriptDumper dumper;
    const std::string shown = useStdin ? "-" : path;
    if (warnings)
        dumper.SetNotes([&shown](unsigned line, const std::string& what) {
            tools::Error("sorn-dump", "%s:%u: %s", shown.c_str(), line, what.c_str());
        });
    static char buffer[16384];
    bool failed = false;
    for (;;) {
        // fread returns less than a full buffer only at the end of the input or on an error, so a
        // short piece always ends the loop. 40000 bytes arrive as 16384, 16384 and 7232. An input
        // of exactly 16384 bytes takes a second read that returns 0, which is not fed.
        std::size_t n = std::fread(buffer, 1, sizeof buffer, in);
        if (n > 0) dumper.Feed(buffer, n);
        if (n < sizeof buffer) {
            failed = std::ferror(in) != 0;
            break;
        }
    }
    // Saved before fclose, which may overwrite errno.
    int readError = errno;
    if (!useStdin) std::fclose(in);
    // After a read error Finish() is not called and no record is printed, so stdout never shows
    // the records of half a script.
    if (failed) {
        tools::Error("sorn-dump", "cannot read %s: %s", useStdin ? "standard input" : path.c_str(),
                     std::strerror(readError));
        return 1;
    }
    // Finish() comes after the last Feed(), and Yielded() is asked only after it.
    std::string dump = dumper.Finish();
    std::fwrite(dump.data(), 1, dump.size(), stdout);
    // Small dumps are still in stdio's buffer here, so a full disk or closed pipe shows up in the
    // flush and gives status 1, ahead of the check for an empty result.
    if (std::fflush(stdout) != 0) return 1;
    // The dump has already been written at this point, so status 3 comes with output on stdout as
    // well as the message on stderr.
    if (!dumper.Yielded()) {
        tools::Error("sorn-dump", "%s yields nothing the engine would install (no <sorn> section survives the parse)",
                     useStdin ? "standard input" : path.c_str());
        return 3;
    }
    return 0;
}
