// sorn-dump: parses an effect script and prints the records it yields.
//
//   sorn-dump [FILE]      FILE, or standard input when FILE is absent or "-"
//
// The script is read and parsed in pieces of 16384 bytes, as the engine reads
// scripts from applications. The output form is described in
// engine/script/RecordDump.h. The language is lenient: a script with faults
// still gives the records of what it holds, and "(nothing)" when it holds
// nothing usable. The exit status is 0 unless the input cannot be read
// (1) or the command line is wrong (2).
#include "engine/script/RecordDump.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0))) {
        std::fprintf(stderr, "usage: sorn-dump [FILE]   (FILE \"-\" or none: standard input)\n");
        return argc > 2 ? 2 : 0;
    }
    const char* path = argc == 2 ? argv[1] : "-";
    bool useStdin = std::strcmp(path, "-") == 0;
    std::FILE* in = useStdin ? stdin : std::fopen(path, "rb");
    if (!in) {
        std::fprintf(stderr, "sorn-dump: cannot open %s: %s\n", path, std::strerror(errno));
        return 1;
    }

    Sorn_Engine_ns::ScriptDumper dumper;
    static char buffer[16384];
    bool failed = false;
    for (;;) {
        std::size_t n = std::fread(buffer, 1, sizeof buffer, in);
        if (n > 0) dumper.Feed(buffer, n);
        if (n < sizeof buffer) {
            failed = std::ferror(in) != 0;
            break;
        }
    }
    int readError = errno;
    if (!useStdin) std::fclose(in);
    if (failed) {
        std::fprintf(stderr, "sorn-dump: cannot read %s: %s\n", useStdin ? "standard input" : path,
                     std::strerror(readError));
        return 1;
    }
    std::string dump = dumper.Finish();
    std::fwrite(dump.data(), 1, dump.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
