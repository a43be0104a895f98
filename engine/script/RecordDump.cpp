/*
 * Turns the records of an install command into indented text, and drives a parser over script text
 * to obtain such a command. The dump walks down the record tree: helpers share one Writer, write
 * their own lines at the depth they are given and pass a larger depth on for children, so the
 * order of calls is the order of the output. The driver begins its parser in the constructor,
 * feeds it pieces, then takes the command, dumps it and releases it. A parser that cannot be
 * created or begun is held as null, which makes feeding a no-op and gives the dump for no command.
 */
#include "engine/script/RecordDump.h"

#include <cstdio>
#include <cstring>

namespace Sorn_Engine_ns {

namespace {

// An array rather than a pointer, so that sizeof counts its characters plus the terminating zero;
// Name subtracts that one and gets 7.
constexpr const char kAutoPrefix[] = "<_auto_";

class Writer {
public:
    // Depth 2 gives four blanks. The depth must not be negative, as the cast would turn it into a
    // huge count, and the text must hold no raw newline, which is why free text goes through
    // Quoted first.
    void Line(int depth, std::string_view text) {
        out_.append(static_cast<std::size_t>(depth) * 2, ' ');
        out_ += text;
        out_ += '\n';
    }
    // Moves the text out, so it belongs at the very end; what the writer holds afterwards is
    // unspecified.
    std::string Take() { return std::move(out_); }

private:
    std::string out_;
};

// Works byte by byte, so a letter of several UTF-8 bytes becomes several escapes: C3 A9 prints as
// \xC3\xA9. The result is one line of plain ASCII.
std::string Quoted(std::string_view text) {
    std::string q = "\"";
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 on are negative; the unsigned copy keeps the range
        // test right and %02X at two digits.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': q += "\\\""; break;
            case '\\': q += "\\\\"; break;
            case '\n': q += "\\n"; break;
            case '\r': q += "\\r"; break;
            case '\t': q += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02X", c);
                    q += hex;
                } else {
                    q += ch;
                }
        }
    }
    q += '"';
    return q;
}

// Generated names carry the parse's date and a counter; only their kind is
// printed.
std::string Name(const NameHandle& name) {
    std::string_view text = name.View();
    // For a text shorter than the prefix, substr returns what there is and the comparison just
    // fails.
    if (text.substr(0, sizeof kAutoPrefix - 1) == kAutoPrefix) {
        std::string_view rest = text.substr(sizeof kAutoPrefix - 1);
        std::size_t n = 0;
        while (n < rest.size() && rest[n] >= 'a' && rest[n] <= 'z') ++n;
        // The kind is the run of a to z after the prefix and ends at the first other character. It
        // prints without quotes, so a script's own name "auto:fragment", which is quoted, stays
        // distinct from a generated one.
        return "auto:" + std::string(rest.substr(0, n));
    }
    return Quoted(text);
}

std::string Time(const ScriptTime& t) {
    static const char* const kinds[] = {"forever", "plain", "relative", "undefined"};
    // The words must stand in the numeric order of the kinds. The mask keeps the index within the
    // four of them; kind 1 with 5000 prints "plain 5000".
    return std::string(kinds[t.GetKind() & 3]) + " " + std::to_string(t.Value());
}

std::string SectionKind(std::uint32_t token) {
    switch (token) {
        case OPEN_EXPERIENCE: return "experience";
        case OPEN_MEDIA: return "media";
        case OPEN_DEVICE: return "device";
        // An unexpected token still shows up in the dump, as its number.
        default: return "kind-" + std::to_string(token);
    }
}

void Names(Writer& w, int depth, const char* label, const NameList& names) {
    for (const NameHandle& n : names) w.Line(depth, std::string(label) + " " + Name(n));
}

void Locations(Writer& w, int depth, const LocationList& locations) {
    // The heading is written even if both lists are empty, so the number of locations can be read
    // from the dump.
    for (const auto& l : locations) {
        w.Line(depth, "location");
        Names(w, depth + 1, "place", l->words);
        Names(w, depth + 1, "height", l->heights);
    }
}

void Alternatives(Writer& w, int depth, const TimingList& alternatives) {
    for (const auto& a : alternatives) {
        w.Line(depth, "alternative");
        w.Line(depth + 1, "before-absolute " + Time(a->beforeAbsolute));
        w.Line(depth + 1, "after-absolute " + Time(a->afterAbsolute));
        w.Line(depth + 1, "before-relative " + Time(a->beforeRelative));
        w.Line(depth + 1, "after-relative " + Time(a->afterRelative));
        Names(w, depth + 1, "event-on", a->names);
        Names(w, depth + 1, "event-off", a->notNames);
    }
}

void Retracts(Writer& w, int depth, const RetractList& retracts) {
    for (const RetractRecord& r : retracts) {
        w.Line(depth, "retract " + SectionKind(r.kind) + " " + Name(r.name));
        Names(w, depth + 1, "fragment", r.fragments);
    }
}

void EventRefs(Writer& w, int depth, const EventRefList& refs) {
    for (const auto& e : refs) w.Line(depth, "event " + Name(e->name) + " " + Time(e->offset));
}

// Writes no heading, since at-gap and at-end supply their own. Retractions come before events
// whatever their order in the script, because the record keeps them in two lists.
void Actions(Writer& w, int depth, const ActionRecord& a) {
    Retracts(w, depth, a.retracts);
    EventRefs(w, depth, a.eventRefs);
}

void Object(Writer& w, int depth, const ObjectRecord& o) {
    w.Line(depth, "object " + Name(o.name));
    int d = depth + 1;
    w.Line(d, "importance " + std::to_string(o.importance));
    w.Line(d, "start " + Time(o.start));
    w.Line(d, "end " + Time(o.end));
    w.Line(d, "duration " + Time(o.duration));
    Names(w, d, "state", o.states);
    Locations(w, d, o.locations);
    for (const auto& c : o.when) {
        w.Line(d, "when");
        Alternatives(w, d + 1, c->alternatives);
        Names(w, d + 1, "state", c->states);
        Locations(w, d + 1, c->locations);
    }
    if (o.repeat) {
        const RepeatRecord& r = *o.repeat;
        w.Line(d, "repeat");
        w.Line(d + 1, "count " + std::to_string(r.count));
        for (const ScriptTime& g : r.gaps) w.Line(d + 1, "gap " + Time(g));
        // atGap is a member rather than a pointer, so only its lists tell whether it holds
        // anything; without this test every repeat would print a bare heading.
        if (!r.atGap.retracts.empty() || !r.atGap.eventRefs.empty()) {
            w.Line(d + 1, "at-gap");
            Actions(w, d + 2, r.atGap);
        }
        if (!r.until.empty()) {
            w.Line(d + 1, "until");
            Alternatives(w, d + 2, r.until);
        }
    }
    // Here the pointer decides, so the heading appears even when both lists are empty.
    if (o.atEnd) {
        w.Line(d, "at-end");
        Actions(w, d + 1, *o.atEnd);
    }
}

// The golden dumps are compared as whole texts, so reordering these loops or the fields inside
// them changes the expected files too.
void Fragment(Writer& w, int depth, const FragmentRecord& f) {
    w.Line(depth, "fragment " + Name(f.name));
    int d = depth + 1;
    for (const auto& o : f.objects) Object(w, d, *o);
    for (const auto& a : f.assets) {
        w.Line(d, "asset " + Name(a->name));
        w.Line(d + 1, "type " + Name(a->type));
        w.Line(d + 1, std::string("shareable ") + (a->shareable ? "yes" : "no"));
        Names(w, d + 1, "state", a->states);
        Names(w, d + 1, "value", a->values);
    }
    for (const auto& e : f.effects) {
        w.Line(d, "effect " + Name(e->name));
        w.Line(d + 1, "type " + Name(e->type));
        w.Line(d + 1, "value " + Name(e->value));
        Names(w, d + 1, "state", e->states);
        Names(w, d + 1, "parameter", e->parameters);
    }
    EventRefs(w, d, f.eventRefs);
    for (const auto& c : f.capabilities) {
        w.Line(d, "capability " + Name(c->name));
        w.Line(d + 1, "type " + Name(c->type));
        w.Line(d + 1, "quality " + std::to_string(c->quality));
        Names(w, d + 1, "effect", c->effects);
        Locations(w, d + 1, c->locations);
    }
}

// A template because the three section records need only share the member names used here.
template <class Record>
void SectionHead(Writer& w, const char* kind, const Record& s) {
    w.Line(0, std::string(kind) + " " + Name(s.name));
    if (s.levelNotGiven) {
        w.Line(1, "level not-given");
    } else {
        // TextOf may give null for a token without a word, and appending a null pointer to a
        // string is undefined, hence the "?".
        const char* word = TokenTable::TextOf(s.level);
        w.Line(1, "level " + std::to_string(s.level) + " " + (word ? word : "?"));
    }
    w.Line(1, std::string("exclusive ") + (s.exclusiveNotGiven ? "not-given" : s.exclusive ? "yes" : "no"));
}

template <class Record>
void Fragments(Writer& w, const Record& s) {
    // Kept apart from SectionHead because a device prints its vendor, id and version lines between
    // the two.
    for (const auto& f : s.fragments) Fragment(w, 1, *f);
}

// Stands for the source of a script parsed outside the engine; only its
// address is kept, nothing reads through it.
alignas(16) unsigned char placeholderSource[16];

}  // namespace

// Only reads the command; the reference stays with the caller. A command whose lists are all empty
// gives an empty string, not "(nothing)".
std::string DumpRecords(const ScriptInstallCommand* command) {
    if (!command) return "(nothing)\n";
    Writer w;
    Retracts(w, 0, command->Retracts());
    for (const auto& e : command->Experiences()) {
        SectionHead(w, "experience", *e);
        Fragments(w, *e);
    }
    for (const auto& m : command->Media()) {
        SectionHead(w, "media", *m);
        Fragments(w, *m);
    }
    for (const auto& dev : command->Devices()) {
        SectionHead(w, "device", *dev);
        w.Line(1, "vendor " + Quoted(dev->vendor.View()));
        w.Line(1, "device-id " + Quoted(dev->deviceId.View()));
        w.Line(1, "command-version " + dev->deviceCommandVersion.ToText());
        Fragments(w, *dev);
    }
    return w.Take();
}

ScriptDumper::ScriptDumper(int mode) : parser_(ScriptParser::Create(mode)) {
    if (!parser_) return;
    std::uint16_t space = 0;
    ScriptTime time;
    Source* source = reinterpret_cast<Source*>(placeholderSource);
    // Dropping the parser on failure leaves one condition, a null parser_, for the other methods
    // to test.
    if (!parser_->Begin(&space, &time, &source)) parser_.reset();
}

ScriptDumper::~ScriptDumper() = default;

void ScriptDumper::Feed(const char* text, std::size_t length) {
    if (!parser_) return;
    // Parse takes 32-bit lengths; larger pieces go in several calls.
    while (length > 0) {
        // Cuts at 1 GiB: 2.5 GiB goes in as 1, 1 and 0.5. Where a cut falls does not matter, as
        // the parser accepts text split anywhere.
        std::uint32_t piece = length > 0x40000000u ? 0x40000000u : static_cast<std::uint32_t>(length);
        parser_->Parse(text, piece);
        text += piece;
        length -= piece;
    }
}

std::string ScriptDumper::Finish() {
    if (!parser_) return DumpRecords(nullptr);
    ScriptInstallCommand* command = parser_->TakeInstallCommand();
    // The dump and yielded_ both read the command's lists, so they must come before Release. A
    // second call would find no parser and return "(nothing)" while yielded_ keeps its value.
    std::string dump = DumpRecords(command);
    // A non-null command may still have four empty lists, so the pointer alone does not answer the
    // question.
    yielded_ = command && (!command->Retracts().empty() || !command->Experiences().empty() ||
                           !command->Media().empty() || !command->Devices().empty());
    if (command) command->Release();
    parser_.reset();
    return dump;
}

std::string DumpScript(std::string_view text) {
    ScriptDumper dumper;
    dumper.Feed(text);
    return dumper.Finish();
}

}  // namespace Sorn_Engine_ns
