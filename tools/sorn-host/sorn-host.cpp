// sorn-host: a small stand-in for the 3D host engine that loads a channel
// plug-in, makes channels, selects modes through the host's combo box, sets
// child values, saves and loads channels, and evaluates every channel on
// every tick of its clock.
#include "hostsdk/Ulv_FloatChannel.h"
#include "hostsdk/Vorlane.h"
#include "tools/common/CommandLine.h"
#include "tools/common/InputFile.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The defaults and exit statuses given here are set in main, and the words each command needs in
// ReadScenario, so a change there has to be repeated in this text.
constexpr const char* kHelp =
    "usage: sorn-host --plugin PATH [--tick MS] [--until MS] [--clock fake|real] SCENARIO\n"
    "\n"
    "Loads the channel plug-in at PATH (an absolute path), prints its type record and\n"
    "plays SCENARIO, a file of lines 'T COMMAND...' (T in ms, ascending; '#' starts a\n"
    "comment). Every --tick ms (default 10) until --until ms (default: the last line's\n"
    "time) the lines that are due run in order, then every channel is evaluated once.\n"
    "With --clock fake (the default) the host's tick count is the scenario time and\n"
    "nothing waits; with --clock real the ticks follow the monotonic clock.\n"
    "\n"
    "Commands and what they print:\n"
    "  T new CH                 t=T new CH\n"
    "  T mode CH MODE           t=T mode CH MODE result=R name=NAME children=C\n"
    "                           (the mode is picked in the combo box the plug-in fills;\n"
    "                           R is the plug-in's answer, 0 changed, 1 no such mode,\n"
    "                           2 already current; C is NAME:KIND,... or -)\n"
    "  T set CH CHILD VALUE...  nothing (CHILD is a child's name, blanks and all; a float\n"
    "                           child takes one number, a vector three, a text child the\n"
    "                           rest of the line)\n"
    "  T save CH FILE           t=T save CH ok|failed\n"
    "  T load CH FILE           t=T load CH ok|failed mode=MODE children=C\n"
    "  T delete CH              t=T delete CH\n"
    "First line: type name=NAME guid={...} base={...} word120=N word128=N\n"
    "Last line: t=T end\n"
    "\n"
    "Every option with a value also takes the form --option=VALUE; --help prints this text,\n"
    "--version the tool's version.\n"
    "\n"
    "Exit status 0; 1 when the plug-in cannot be loaded; 2 for a bad command line or scenario\n"
    "(an unreadable scenario file included; the reason on stderr).\n"
    "\n"
    "Example:\n"
    "  sorn-host --plugin /usr/lib/sorn/libSorn.so --until 1000 scenario.txt\n";

// The tick count in nanoseconds under the fake clock. The main loop sets it before the lines of a
// tick run. It is a global because the tick source is a plain function pointer, which cannot carry
// captured state.
std::uint64_t g_fakeNs = 0;
// Subtracted from each real reading so that the real clock starts near 0, as the fake one does.
std::uint64_t g_realStartNs = 0;

// Uses the monotonic clock, so setting the system time cannot make ticks jump. The cast on tv_sec
// puts the multiplication in 64 bits; in 32 bits it would overflow after four seconds.
std::uint64_t RealNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string GuidText(const GUID& g) {
    // The text takes 38 characters (32 digits, four hyphens and two braces) and a terminating
    // null, so 40 is enough.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// These words are part of the output format that scenarios' expected results are compared with, so
// renaming one breaks the tests.
const char* KindName(Orb_ValueKind kind) {
    switch (kind) {
    case Orb_ValueKind::Float: return "float";
    case Orb_ValueKind::Vector: return "vector";
    case Orb_ValueKind::Text: return "text";
    case Orb_ValueKind::Matrix: return "matrix";
    default: return "none";
    }
}

// Keeps one entry for each slot the channel counts, so positions stay meaningful: a slot without
// info becomes "?", one without a channel NAME:none. A channel without children gives "-", so the
// field in the output is never empty.
std::string Children(Orb_Channel& channel) {
    std::string out;
    for (unsigned i = 0; i < channel.GetChildCreationCount(); ++i) {
        ChildInfo* info = channel.GetChildInfo(i);
        if (!out.empty()) out += ",";
        if (!info) {
            out += "?";
            continue;
        }
        out += info->name + ":" + (info->channel ? KindName(info->channel->ValueKind()) : "none");
    }
    return out.empty() ? "-" : out;
}

// One scenario line, split in two ways. "0 set light Direction Angle 0" has the words light,
// Direction, Angle and 0, and the rest "Direction Angle 0". Most commands use the words; set needs
// the rest, because a child's name may hold blanks.
struct Line {
    std::uint64_t t;
    std::string command;
    std::vector<std::string> words;
    std::string rest;  // the text after the channel name
    // Counted from 1 over all lines of the file, blank and comment lines included, so that
    // messages match what an editor shows.
    int number;
};

// The plug-in's entry points and the members of its channel class that a
// host calls by name. The host knows a channel as its channel base; the
// plug-in's class derives from it alone, so `this` is the same address, and
// a member takes it as its first argument.
struct Plugin {
    void* handle = nullptr;
    const ChannelType* (*getType)() = nullptr;
    Orb_Channel* (*initDll)() = nullptr;
    void (*fillModes)(Orb_Channel* self, HWND& window) = nullptr;
    int (*setNewMode)(Orb_Channel* self, HWND& window) = nullptr;
    const char* (*currentMode)(const Orb_Channel* self) = nullptr;
};

// Fn is deduced from the field that receives the pointer. A mangled name carries the class,
// constness and parameter types but not the return type, so a wrong return type in Plugin would
// still be found here and go wrong only in the call.
template <class Fn>
bool FindMember(void* handle, const char* symbol, Fn& out) {
    out = reinterpret_cast<Fn>(dlsym(handle, symbol));
    return out != nullptr;
}

bool Load(const std::string& path, Plugin& p) {
    // RTLD_NOW makes an unresolved function fail here, with a message, and not in the middle of a
    // scenario. RTLD_LOCAL keeps the plug-in's symbols from serving libraries loaded later.
    p.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!p.handle) {
        std::fprintf(stderr, "sorn-host: cannot load %s: %s\n", path.c_str(), dlerror());
        return false;
    }
    p.getType = reinterpret_cast<const ChannelType* (*)()>(dlsym(p.handle, "GetType"));
    p.initDll = reinterpret_cast<Orb_Channel* (*)()>(dlsym(p.handle, "InitDLL"));
    // All five entry points have to be present, which is why Host calls them without testing for
    // null.
    if (!p.getType || !p.initDll ||
        !FindMember(p.handle, "_ZN23CommandChannelInterface13FillModesListERP6HWND__", p.fillModes) ||
        !FindMember(p.handle, "_ZN23CommandChannelInterface10SetNewModeERP6HWND__", p.setNewMode) ||
        !FindMember(p.handle, "_ZNK23CommandChannelInterface15GetCurrModeNameEv", p.currentMode)) {
        std::fprintf(stderr, "sorn-host: %s is not a channel plug-in\n", path.c_str());
        return false;
    }
    return true;
}

// Reads and checks the whole scenario before the plug-in is loaded, so a malformed line ends the
// program before anything has been played. What depends on the channels, such as an unknown
// channel or child name, shows up only in Host::Run.
bool ReadScenario(const char* path, std::vector<Line>& lines) {
    std::string content, why;
    if (!tools::ReadInputFile(path, content, why)) {
        tools::Error("sorn-host", "cannot read %s: %s", path, why.c_str());
        return false;
    }
    std::istringstream in(content);
    std::string text;
    int number = 0;
    std::uint64_t last = 0;
    while (std::getline(in, text)) {
        ++number;
        const auto hash = text.find('#');
        // A '#' cuts the line wherever it stands, so neither a text value nor a file name can
        // contain one.
        if (hash != std::string::npos) text.erase(hash);
        std::istringstream words(text);
        std::string t;
        // Skips blank and comment lines, which have been counted already.
        if (!(words >> t)) continue;
        Line line{};
        line.number = number;
        char* end = nullptr;
        // strtoull sets errno on overflow but does not clear it on success, so an old value would
        // look like a bad time.
        errno = 0;
        line.t = std::strtoull(t.c_str(), &end, 10);
        // The test of *end refuses trailing characters, as in "10ms". The minus sign needs its own
        // test because strtoull accepts it and wraps: "-1" would become 18446744073709551615.
        if (errno || !end || *end || t[0] == '-') {
            std::fprintf(stderr, "sorn-host: %s:%d: bad time '%s'\n", path, number, t.c_str());
            return false;
        }
        // Equal times are allowed and keep their order in the file. The main loop depends on the
        // order, since it looks only at the next line that has not run.
        if (line.t < last) {
            std::fprintf(stderr, "sorn-host: %s:%d: time %s is before the line above's %llu\n", path, number,
                         t.c_str(), static_cast<unsigned long long>(last));
            return false;
        }
        last = line.t;
        // A line with nothing but a time leaves the command empty and is refused below as unknown.
        words >> line.command;
        std::string w;
        // CH, then the rest of the line: a child's name may hold blanks.
        if (words >> w) line.words.push_back(w);
        // Takes up where the channel name ended, so the text begins with the blank between them.
        // Leading blanks are dropped next, while those inside and at the end stay for text values.
        std::getline(words, line.rest);
        const auto first = line.rest.find_first_not_of(' ');
        line.rest = first == std::string::npos ? "" : line.rest.substr(first);
        std::istringstream more(line.rest);
        while (more >> w) line.words.push_back(w);
        // The counts include the channel name, so mode needs a channel and a mode. They are
        // minimums: further words pass. For set the second word is only the start of a child's
        // name, and Set() checks the value.
        static const std::map<std::string, std::size_t> arity = {{"new", 1},  {"mode", 2}, {"set", 2},
                                                                 {"save", 2}, {"load", 2}, {"delete", 1}};
        const auto a = arity.find(line.command);
        if (a == arity.end()) {
            std::fprintf(stderr, "sorn-host: %s:%d: unknown command '%s'\n", path, number, line.command.c_str());
            return false;
        }
        if (line.words.size() < a->second) {
            std::fprintf(stderr, "sorn-host: %s:%d: %s needs %zu word%s after it\n", path, number,
                         line.command.c_str(), a->second, a->second == 1 ? "" : "s");
            return false;
        }
        lines.push_back(std::move(line));
    }
    return true;
}

// Owns the channels by their scenario names and plays lines on them. Run() returns false for a
// line that cannot be carried out, which ends the program with status 2. A save or load that fails
// is a result to print and not such an error.
class Host {
public:
    // Only a reference is kept, so the Plugin has to outlive the Host, as it does in main.
    explicit Host(const Plugin& p) : p_(p) {}
    ~Host() {
        for (auto& [name, channel] : channels_) channel.reset();
    }

    // Runs one line at tick `now` (its own time or the first tick after it).
    bool Run(const Line& line, std::uint64_t now) {
        // Present for every line, because each command in the arity table needs at least one word.
        const std::string& ch = line.words[0];
        if (line.command == "new") {
            Orb_Channel* made = p_.initDll();
            if (!made) return Fail(line, "the plug-in made no channel");
            // A name already in use is taken over: the old channel is destroyed here, after the
            // new one has been made, so the two exist side by side for a moment.
            channels_[ch].reset(made);
            std::printf("t=%llu new %s\n", Ms(now), ch.c_str());
            return true;
        }
        auto it = channels_.find(ch);
        if (it == channels_.end()) return Fail(line, "no channel " + ch);
        Orb_Channel& c = *it->second;
        if (line.command == "mode") {
            const int result = SelectMode(c, line.words[1]);
            std::printf("t=%llu mode %s %s result=%d name=%s children=%s\n", Ms(now), ch.c_str(),
                        line.words[1].c_str(), result, c.GetChannelName(), Children(c).c_str());
        } else if (line.command == "set") {
            return Set(line, c);
        } else if (line.command == "save") {
            OrbFileSaver saver;
            // The file is written only when the plug-in reports that it saved, so a failed save
            // does not touch an existing file.
            const bool ok = c.SaveChannel(saver) && saver.WriteFile(line.words[1].c_str());
            std::printf("t=%llu save %s %s\n", Ms(now), ch.c_str(), ok ? "ok" : "failed");
        } else if (line.command == "load") {
            OrbFileLoader loader;
            // The plug-in sees the loader only after the file has been read. The line printed next
            // shows the mode and children the channel has now, which after a failed load tells
            // whether it kept its state.
            const bool ok = loader.ReadFile(line.words[1].c_str()) && c.LoadChannel(loader, nullptr);
            std::printf("t=%llu load %s %s mode=%s children=%s\n", Ms(now), ch.c_str(), ok ? "ok" : "failed",
                        p_.currentMode(&c), Children(c).c_str());
        } else if (line.command == "delete") {
            // Destroys the channel, so c must not be used after this. The name ch belongs to the
            // line and is still good for the output.
            channels_.erase(it);
            std::printf("t=%llu delete %s\n", Ms(now), ch.c_str());
        }
        return true;
    }

    void Evaluate() {
        // The map is sorted, so channels are evaluated in the order of their names and not of
        // their creation: b before c, whichever was made first.
        for (auto& [name, channel] : channels_) channel->CallChannel();
    }

private:
    static unsigned long long Ms(std::uint64_t t) { return static_cast<unsigned long long>(t); }

    // Returns false in all cases, so that a caller can report and leave in one statement.
    bool Fail(const Line& line, const std::string& why) {
        std::fprintf(stderr, "sorn-host: line %d: %s\n", line.number, why.c_str());
        return false;
    }

    // The mode is picked the way a user would: in the list the plug-in fills.
    int SelectMode(Orb_Channel& c, const std::string& mode) {
        // A fresh box for each selection, so neither entries nor a selection carry over from an
        // earlier one. It is destroyed below once the plug-in has answered.
        HWND box = Orb_CreateComboBox();
        p_.fillModes(&c, box);
        for (LRESULT i = 0;; ++i) {
            const LRESULT length = SendMessage(box, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
            // The loop does not ask for the number of entries; the first index past the end
            // answers CB_ERR.
            if (length == CB_ERR) break;
            // CB_GETLBTEXT writes a terminating null after the text, hence the extra byte. "Light"
            // needs six, and the resize below cuts the string back to five so that it compares
            // equal.
            std::string text(static_cast<std::size_t>(length) + 1, '\0');
            SendMessage(box, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text.data()));
            text.resize(static_cast<std::size_t>(length));
            if (text == mode) {
                SendMessage(box, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
                break;
            }
            // Drops the selection after each entry that does not match, also one the plug-in may
            // have made while filling the box. Otherwise asking for an unknown mode could reach
            // the plug-in as a choice of the preselected one.
            SendMessage(box, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
        }
        // Called even when no entry matched, because the plug-in's answer to that (1) is part of
        // what the host prints.
        const int result = p_.setNewMode(&c, box);
        Orb_DestroyComboBox(box);
        return result;
    }

    // "set CH CHILD VALUE...": CHILD is the longest child name that the
    // rest of the line starts with.
    bool Set(const Line& line, Orb_Channel& c) {
        Orb_Channel* target = nullptr;
        std::string value, child;
        for (unsigned i = 0; i < c.GetChildCreationCount(); ++i) {
            ChildInfo* info = c.GetChildInfo(i);
            // Only a name longer than the best match so far is looked at, so the longest wins
            // whatever order the children come in.
            if (!info || info->name.empty() || info->name.size() <= child.size()) continue;
            const std::string& n = info->name;
            // The name has to end where a word of the line ends. In "Spread Angle1 0" a child
            // called "Spread Angle" would not match, since a '1' follows it and not a blank.
            if (line.rest.compare(0, n.size(), n) == 0 && (line.rest.size() == n.size() || line.rest[n.size()] == ' ')) {
                child = n;
                target = c.GetChild(i);
                // Skips the single blank after the name. Any further blanks belong to the value
                // and reach a text child as written.
                value = line.rest.size() > n.size() ? line.rest.substr(n.size() + 1) : "";
            }
        }
        if (!target) return Fail(line, "no child at the start of '" + line.rest + "'");
        std::istringstream numbers(value);
        std::vector<float> v;
        // Split into numbers before the kind of the child is known. A text child ignores these and
        // takes the value as it stands.
        for (std::string w; numbers >> w;) v.push_back(std::strtof(w.c_str(), nullptr));
        if (Ulv_FloatChannel* f = Ulv_AsFloat(target)) {
            // Numbers beyond those needed are ignored: a float uses the first, a vector the first
            // three.
            if (v.empty()) return Fail(line, "a float takes a number");
            f->SetFloat(v[0]);
        } else if (Orb_VectorChannel* vec = Orb_AsVector(target)) {
            if (v.size() < 3) return Fail(line, "a vector takes three numbers");
            vec->SetVector({v[0], v[1], v[2]});
        } else if (Orb_TextChannel* text = Orb_AsText(target)) {
            text->SetText(value.c_str());
        } else {
            return Fail(line, "child " + child + " takes no value");
        }
        return true;
    }

    // Shared with main, which goes on holding the plug-in after this object is gone.
    const Plugin& p_;
    std::map<std::string, std::unique_ptr<Orb_Channel>> channels_;
};

}  // namespace

int main(int argc, char** argv) {
    tools::CommandLine args({"sorn-host", kHelp}, argc, argv);
    std::string plugin, scenarioPath, clock;
    std::uint64_t tick = 10, until = 0;
    bool untilGiven = false, realClock = false;
    while (args.Next()) {
        // The empty branches are deliberate: Value(), Number() and Operand() store the result
        // themselves, and the chain only finds out which of them took the argument.
        if (args.Value("--plugin", plugin)) {
        } else if (args.Number("--tick", tick, 1)) {
        } else if (args.Number("--until", until)) {
            // Needs a flag of its own because 0 is a valid end time and cannot stand for "not
            // given".
            untilGiven = true;
        } else if (args.Value("--clock", clock)) {
            if (clock != "fake" && clock != "real") args.Fail("--clock is fake or real, not \"" + clock + "\"");
            realClock = clock == "real";
        } else if (scenarioPath.empty() && args.Operand(scenarioPath)) {
        } else {
            args.Unknown();
        }
    }
    if (plugin.empty()) args.Fail("--plugin PATH is needed");
    // Checked after the loop, so that options may come in any order around the scenario.
    if (scenarioPath.empty()) args.Fail("a SCENARIO file is needed");
    // dlopen looks up a name without a slash in the library search path, so a bare file name could
    // load a different library.
    if (plugin[0] != '/') args.Fail("the plug-in must be given by its absolute path");
    const char* scenario = scenarioPath.c_str();
    std::vector<Line> lines;
    if (!ReadScenario(scenario, lines)) return 2;
    // Times ascend, so the last line has the greatest. An empty scenario still plays the one tick
    // at 0.
    if (!untilGiven) until = lines.empty() ? 0 : lines.back().t;

    // The host's tick count is the scenario's time, whichever clock drives it.
    g_realStartNs = RealNs();
    // The plus turns each lambda into a function pointer, which gives both arms of the conditional
    // one type. The source is set before the plug-in is loaded, so its first reading already comes
    // from the chosen clock.
    Orb_SetTickSource(realClock ? +[] { return RealNs() - g_realStartNs; } : +[] { return g_fakeNs; });

    Plugin p;
    if (!Load(plugin, p)) return 1;
    const ChannelType* type = p.getType();
    // At most 79 characters of the name are read, so the output does not depend on a terminating
    // null within them.
    std::printf("type name=%.79s guid=%s base=%s word120=%u word128=%u\n", type->name,
                GuidText(type->typeGuid).c_str(), GuidText(type->baseGuid).c_str(), type->word120, type->word128);
    // Output to a pipe or file is held back in a buffer, and a reader may wait for this line while
    // the host runs on.
    std::fflush(stdout);

    int status = 0;
    {
        // The inner block destroys the host, and with it the channels, before the last flush and
        // while the plug-in is still loaded.
        Host host(p);
        std::size_t next = 0;
        // The end is tested at the bottom, so the tick at 0 always runs. With --tick 10 and
        // --until 25 the last tick is 30 and prints "t=30 end"; a line whose time lies after the
        // last tick is never played.
        for (std::uint64_t t = 0;; t += tick) {
            if (realClock) {
                const std::uint64_t due = t * 1'000'000u;
                // Measures again after each sleep, because a signal can cut nanosleep short. When
                // a tick is already overdue there is no wait, so late ticks follow one another at
                // once until the schedule is met again.
                for (std::uint64_t now = RealNs() - g_realStartNs; now < due; now = RealNs() - g_realStartNs) {
                    const std::uint64_t wait = due - now;
                    const timespec pause{static_cast<time_t>(wait / 1'000'000'000u),
                                         static_cast<long>(wait % 1'000'000'000u)};
                    nanosleep(&pause, nullptr);
                }
            } else {
                // Set before the lines run, so that a channel made or changed in this tick reads
                // this tick's time.
                g_fakeNs = t * 1'000'000u;
            }
            // A line runs at the first tick that is not before its time: with a tick of 10 a line
            // at 25 runs at 30 and prints t=30.
            while (next < lines.size() && lines[next].t <= t) {
                if (!host.Run(lines[next++], t)) {
                    status = 2;
                    break;
                }
            }
            // A failed line ends the run without evaluating the channels or printing the end line,
            // so a missing end line marks a scenario that was broken off.
            if (status) break;
            host.Evaluate();
            // Flushed on every tick, so that a process reading the output can follow a run under
            // the real clock.
            std::fflush(stdout);
            if (t >= until) {
                std::printf("t=%llu end\n", static_cast<unsigned long long>(t));
                break;
            }
        }
    }
    std::fflush(stdout);
    // The plug-in stays loaded: its link to the engine lives until the end.
    return status;
}
