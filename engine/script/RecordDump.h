// A stable text form of a parse result, for people writing scripts and for
// the golden tests, and a small driver that parses a script piecewise and
// dumps it (sorn-dump).
//
// The form: one record or field per line, children indented by two blanks
// under their parent, every list in its order. The parser's lists come in
// the order retractions, experiences, media, devices. A record prints its
// single-valued fields first, then its lists in field order; an empty list
// prints nothing, a record with nothing in it prints only its heading line.
//
//   retract <kind> <name>                 kind: experience | media | device
//     fragment <name>                     none: the whole section
//   experience <name>                     likewise media <name>, device <name>
//     level <token> <word> | level not-given
//     exclusive yes | no | not-given
//     vendor <text>                       device only: first vendor or ""
//     device-id <text>                    device only
//     command-version <a.b.c> | command-version INVALID: <a.b.c>
//     fragment <name>
//       object <name>
//         importance <level value>
//         start <time>
//         end <time>
//         duration <time>
//         state <name>
//         location                        also in when clauses and capabilities
//           place <name>
//           height <name>
//         when
//           alternative
//             before-absolute <time>      the four bounds always, in this order
//             after-absolute <time>
//             before-relative <time>
//             after-relative <time>
//             event-on <name>
//             event-off <name>
//           state <name>
//           location ...
//         repeat
//           count <n>                     0: no limit
//           gap <time>
//           at-gap                        only when it holds something
//             retract ...
//             event <name> <time>
//           until
//             alternative ...
//         at-end
//           retract ...
//           event <name> <time>
//       asset <name>
//         type <name>
//         shareable yes | no
//         state <name>
//         value <text>
//       effect <name>
//         type <name>
//         value <name>
//         state <name>
//         parameter <text>
//       event <name> <time>
//       capability <name>
//         type <name>
//         quality <level value>
//         effect <name>
//         location ...
//
// <name> and <text> are in double quotes, with \" \\ \n \r \t and \xHH for
// other bytes below 0x20 and from 0x7F on. A generated name (an element the
// script left unnamed) prints as auto:<kind>, e.g. auto:fragment, without
// its date and counter, so that dumps do not change from run to run.
// <time> is the kind and the milliseconds: forever <ms> | plain <ms> |
// relative <ms> | undefined <ms>. Level values are numbers (n x 2^24, from
// 0 for "max" to 6 x 2^24 for "min"). Section levels are token numbers with
// their word. A parse that yields no install command dumps as "(nothing)".
#pragma once

#include "engine/script/Parser.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace Sorn_Engine_ns {

// The dump of an install command's lists; "(nothing)\n" for null.
std::string DumpRecords(const ScriptInstallCommand* command);

// Parses one script handed over in pieces and dumps the result. Stands in for
// the engine's parse worker outside the engine: the parser is begun with
// space 0, an undefined script time and a placeholder source that nothing
// reads.
class ScriptDumper {
public:
    // Mode as for ScriptParser::Create (the engine uses 2).
    explicit ScriptDumper(int mode = 2);
    ~ScriptDumper();
    ScriptDumper(const ScriptDumper&) = delete;
    ScriptDumper& operator=(const ScriptDumper&) = delete;

    // Reports what the parse drops, with line numbers (ScriptParser::SetNotes).
    // Call before the first Feed.
    void SetNotes(ScriptParser::Notes notes) {
        if (parser_) parser_->SetNotes(std::move(notes));
    }
    void Feed(const char* text, std::size_t length);
    void Feed(std::string_view text) { Feed(text.data(), text.size()); }
    // Closes the parse and returns the dump. Call once.
    std::string Finish();
    // After Finish: whether the parse yielded any record, that is, whether
    // the engine would install anything from the script.
    bool Yielded() const { return yielded_; }

private:
    struct ParserRelease {
        void operator()(ScriptParser* p) const noexcept {
            if (p) p->Release();
        }
    };
    std::unique_ptr<ScriptParser, ParserRelease> parser_;
    bool yielded_ = false;
};

// Parses `text` in one piece and dumps it.
std::string DumpScript(std::string_view text);

}  // namespace Sorn_Engine_ns
