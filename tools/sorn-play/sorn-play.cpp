// sorn-play: runs the engine in-process on a fake clock and prints every
// device command message as it is handed to a device.
#include "engine/core/testing/CommandDecoder.h"
#include "engine/core/testing/Harness.h"
#include "tools/common/CommandLine.h"
#include "tools/common/InputFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Sorn_Engine_ns;

namespace {

// Turns the command line into a list of timed events and replays them against an engine in the
// same process, whose clock the main loop sets. Option values are checked and script files read
// into memory before the harness is built, so a bad argument or file is found before any device
// output. The loop then walks a sorted set of times, passes the events of each to one dispatcher
// and runs a harness round on the tick multiples. Bytes for a device come back through a callback
// made for that device, which prints them under the current time. Problems with events set one
// shared status, which becomes the exit code unless a round throws or the last flush fails.
const char kHelp[] =
    "usage: sorn-play --until MS [--tick MS] [--wall-start HH:MM:SS.mmm] [--decode] [--stop] EVENT...\n"
    "\n"
    "Runs the effect engine on a fake clock and prints what every device receives.\n"
    "\n"
    "EVENT:\n"
    "  --app        name=NAME,at=T[,space=S][,epoch=E]       an application connects (its source joins space S)\n"
    "  --device     name=NAME,at=T[,space=S]                 a device connection opens (joins an existing space)\n"
    "  --script     src=NAME,at=T,file=PATH[,rel=MS|,abs=MS]  source NAME sends a script (a device sends its\n"
    "                                                        registration script this way, rel=0)\n"
    "  --disconnect src=NAME,at=T                            the connection is lost\n"
    "  --settime    src=NAME,at=T,time=MS\n"
    "  --freeze     src=NAME,at=T,on=yes|no\n"
    "  --suspend    src=NAME,at=T,on=yes|no\n"
    "  --speed      src=NAME,at=T,num=N,den=D                N from -32768 to 65535 (65535 is -1: the time\n"
    "                                                        runs backwards), D from 0 to 65535 (the\n"
    "                                                        engine refuses 0)\n"
    "\n"
    "Times are milliseconds of the fake clock from 0 to --until (an event after it is a usage error);\n"
    "--wall-start is the time of day at 0 (default 10:00:00.000). Space S defaults to 1, epoch E to 0.\n"
    "At each time the events of that time run first, in command-line order, each to completion (a script\n"
    "is parsed and installed at once); then, on the tick grid (0, MS, 2*MS ... up to --until; --tick\n"
    "defaults to 10), one round: advance every source, update the devices. --stop tears the engine down\n"
    "at --until (device sources send their off message).\n"
    "\n"
    "Order of the lines: a message handed over while an event runs (the off message of a device refused\n"
    "for want of its space) comes out at once, in the events' order. In a round the devices' messages come\n"
    "out space by space in ascending space number, and in a space device by device in the order in which\n"
    "the devices connected (the order of their --device events; the device sections of one device's\n"
    "scripts in an order the engine keeps from run to run, which is not the alphabet). A device that\n"
    "--disconnect takes away has lost its connection: the engine's off message cannot reach it and is\n"
    "not shown.\n"
    "\n"
    "Output, one line per device command message handed to a device's Write:\n"
    "  t=<ms> dev=<NAME> <HEX>\n"
    "the message bytes (the extra data of the device-command message, no IPC header) as upper-case pairs\n"
    "separated by single blanks. --decode adds one line per record after it:\n"
    "  # on | # off\n"
    "  # target device=\"D\" capability=\"C\"\n"
    "  # timing object=ID elapsed=MS\n"
    "  # asset object=ID age=MS values=[\"V\",...]\n"
    "  # effect id=ID name=\"E\" params=[\"P\",...]\n"
    "(a record split into continuation records is one line, ending \"(N records)\"). Every other line\n"
    "starts with \"#\": events that could not be carried out, and scripts that installed nothing, are told\n"
    "on such a line. Object identifiers count 1, 2, 3 ... in the order in which object tracks are created,\n"
    "effect identifiers in the order of the effect commands, so the output is the same on every run.\n"
    "\n"
    "Exit status: 0; 2 for a usage error; 3 for an unreadable file; 4 when a round ends on an exception\n"
    "(its text as a \"#\" line); 5 when a script installed nothing or was refused, or an event names no\n"
    "source that exists (--app and --device: one that exists already), told on a \"#\" line. What the\n"
    "engine refuses as it would refuse a real peer (a device for want of its space, a set-time before the\n"
    "epoch, a speed with D 0) is a result of the run: told on a \"#\" line, exit 0.\n"
    "\n"
    "--help prints this text, --version the tool's version. Every option with a value also takes the\n"
    "form --option=VALUE.\n"
    "\n"
    "Example: the README's example script with its lamps, decoded (the application first: a device\n"
    "joins only a space that an application made):\n"
    "  sorn-play --until 3500 --decode --app name=player,at=0 --device name=lamps,at=0 \\\n"
    "            --script src=lamps,at=0,file=engine/script/examples/lamps.sorn \\\n"
    "            --script src=player,at=10,file=engine/script/examples/example.sorn\n";

// Accepts the whole 64-bit range; narrower limits, such as the 16-bit ones, are checked by the
// callers.
bool ParseNumber(const std::string& s, std::uint64_t& out) { return tools::ParseNumber(s, 0, ~0ull, out); }

// HH:MM:SS.mmm (seconds and milliseconds optional) as milliseconds.
bool ParseWall(const std::string& s, std::uint64_t& out) {
    // The formats are tried from the longest to the shortest. %n stores how many characters were
    // read, and comparing it with the string's length refuses trailing text: 10:00:00x matches
    // three fields with n = 8, but the size is 9.
    unsigned h = 0, m = 0, sec = 0, ms = 0;
    int n = 0;
    if (std::sscanf(s.c_str(), "%2u:%2u:%2u.%3u%n", &h, &m, &sec, &ms, &n) == 4 && n == (int)s.size()) {
    } else if (std::sscanf(s.c_str(), "%2u:%2u:%2u%n", &h, &m, &sec, &n) == 3 && n == (int)s.size()) {
        ms = 0;
    } else if (std::sscanf(s.c_str(), "%2u:%2u%n", &h, &m, &n) == 2 && n == (int)s.size()) {
        sec = ms = 0;
    } else {
        return false;
    }
    // Two-digit fields can hold up to 99, so the ranges need a test of their own. Milliseconds
    // have three digits at most and need none.
    if (h > 23 || m > 59 || sec > 59) return false;
    // The ull suffix makes the sum 64-bit. 10:00:00.000 gives (10 * 60 + 0) * 60 * 1000 =
    // 36000000, the default that main starts with.
    out = ((h * 60ull + m) * 60 + sec) * 1000 + ms;
    return true;
}

// One event option of the command line. The values in args stay text: main checks them while
// parsing, and the dispatcher converts them again when the event runs. Only the time is also kept
// as a number, since the main loop compares it at each step.
struct Event {
    std::string kind;
    std::map<std::string, std::string> args;
    std::uint64_t at = 0;
    // Filled before the engine starts, so the file is not opened again when the event runs.
    std::string text;  // a script's content
    std::size_t order = 0;
};

// The keys that each kind accepts. The table also decides which words are event options at all, so
// a new kind needs an entry here, one in kRequired and a branch in the dispatcher.
const std::map<std::string, std::vector<std::string>> kKeys = {
    {"app", {"name", "at", "space", "epoch"}},
    {"device", {"name", "at", "space"}},
    {"script", {"src", "at", "file", "rel", "abs"}},
    {"disconnect", {"src", "at"}},
    {"settime", {"src", "at", "time"}},
    {"freeze", {"src", "at", "on"}},
    {"suspend", {"src", "at", "on"}},
    {"speed", {"src", "at", "num", "den"}},
};
// Needs an entry for every kind in kKeys, because main looks the kind up with at(), which throws
// for a missing one. Only the presence of a key is tested against this table, not its value.
const std::map<std::string, std::vector<std::string>> kRequired = {
    {"app", {"name", "at"}},       {"device", {"name", "at"}},   {"script", {"src", "at", "file"}},
    {"disconnect", {"src", "at"}}, {"settime", {"src", "at", "time"}}, {"freeze", {"src", "at", "on"}},
    {"suspend", {"src", "at", "on"}}, {"speed", {"src", "at", "num", "den"}},
};

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t until = 0, tick = 10, wallStart = 36'000'000;
    bool haveUntil = false, decode = false, stop = false;
    std::vector<Event> events;
    tools::CommandLine args({"sorn-play", kHelp}, argc, argv);
    // The code after each call takes the tested condition as met and does not check it again, so
    // it relies on Fail not returning.
    auto Usage = [&](const std::string& why) { args.Fail(why); };
    std::string v;
    while (args.Next()) {
        // An event option's kind: "--app" and "--app=..." are both "app".
        const std::string kind = args.Word().rfind("--", 0) == 0 ? args.Word().substr(2, args.Word().find('=') - 2) : "";
        if (args.Number("--until", until)) {
            // A flag of its own, because 0 is a valid end: it gives a run with the single time 0.
            haveUntil = true;
        } else if (args.Number("--tick", tick, 1)) {
        } else if (args.Value("--wall-start", v)) {
            if (!ParseWall(v, wallStart)) Usage("--wall-start needs HH:MM:SS.mmm");
        } else if (args.Flag("--decode")) {
            decode = true;
        } else if (args.Flag("--stop")) {
            stop = true;
        } else if (kKeys.count(kind)) {
            Event e;
            e.kind = kind;
            e.order = events.size();
            const std::string option = "--" + e.kind;
            // The kind was cut from this same word, so the option name matches and the result is
            // not looked at.
            args.Value(option.c_str(), v);
            std::stringstream ss(v);
            std::string item;
            // The comma always separates, so no value, not even a file path, can contain one. An
            // empty item between two commas has no equals sign and is refused.
            while (std::getline(ss, item, ',')) {
                // The first equals sign splits the item, so a value may contain more of them:
                // file=a=b.sorn gives the key file and the value a=b.sorn.
                auto eq = item.find('=');
                if (eq == std::string::npos) Usage(option + ": \"" + item + "\" is not key=value");
                std::string key = item.substr(0, eq);
                const auto& allowed = kKeys.at(e.kind);
                if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
                    Usage(option + ": unknown key \"" + key + "\"");
                // A key given twice keeps its last value.
                e.args[key] = item.substr(eq + 1);
            }
            for (const std::string& key : kRequired.at(e.kind))
                if (!e.args.count(key)) Usage(option + ": " + key + "= is missing");
            if (!ParseNumber(e.args["at"], e.at)) Usage(option + ": at= needs a number of milliseconds");
            // Every numeric value is checked here, so that the dispatcher can later convert it
            // without handling errors.
            for (const char* numeric : {"space", "epoch", "rel", "abs", "time", "num", "den"}) {
                std::uint64_t n;
                std::string digits = e.args.count(numeric) ? e.args[numeric] : "";
                // A speed may run backwards: num=-1 is the 16-bit word 65535.
                if (e.kind == "speed" && std::string(numeric) == "num" && digits.size() > 1 && digits[0] == '-')
                    digits.erase(0, 1);
                if (e.args.count(numeric) && !ParseNumber(digits, n))
                    Usage(option + ": " + numeric + "= needs a number");
            }
            if (e.args.count("space")) {
                std::uint64_t s;
                ParseNumber(e.args["space"], s);
                // The number is cast to 16 bits when the event runs; without this test 65537 would
                // silently become space 1.
                if (s > 0xFFFF) Usage(option + ": space= is a 16-bit number");
            }
            if ((e.kind == "freeze" || e.kind == "suspend") && e.args["on"] != "yes" && e.args["on"] != "no")
                Usage(option + ": on= is yes or no");
            if (e.kind == "speed") {
                std::uint64_t num, den;
                // A reference into the event's arguments, so the rewrite below is what the
                // dispatcher reads later.
                std::string& text = e.args["num"];
                const bool negative = text[0] == '-';
                ParseNumber(negative ? text.substr(1) : text, num);
                ParseNumber(e.args["den"], den);
                // A denominator of 0 passes on purpose: the engine is asked at run time, and its
                // refusal is printed as a result of the run.
                if ((negative ? num > 0x8000 : num > 0xFFFF) || den > 0xFFFF)
                    Usage(option + ": num= is from -32768 to 65535 and den= a 16-bit number");
                // Stores a negative value as its 16-bit two's complement: -1 becomes 65536 - 1 =
                // 65535, and -32768 becomes 32768. For -0 the subtraction would give 65536, which
                // no longer fits, hence the separate case.
                if (negative) text = std::to_string(num == 0 ? 0 : 0x10000 - num);
            }
            if (e.kind == "script" && e.args.count("rel") && e.args.count("abs"))
                Usage(option + ": give rel= or abs=, not both");
            events.push_back(std::move(e));
        } else {
            args.Unknown();
        }
    }
    // Tested after the loop, since options may come in any order; the check of the event times
    // below needs the final value too.
    if (!haveUntil) Usage("--until is required");
    // An event after the end would never run, and nothing would say so.
    for (const Event& e : events)
        if (e.at > until)
            Usage("--" + e.kind + ": at=" + std::to_string(e.at) + " is after --until " + std::to_string(until));

    // Reads all scripts before the harness exists, so an unreadable file ends the tool with 3
    // before any event has run.
    for (Event& e : events) {
        if (e.kind != "script") continue;
        std::string why;
        if (!tools::ReadInputFile(e.args["file"], e.text, why)) {
            tools::Error("sorn-play", "cannot read %s: %s", e.args["file"].c_str(), why.c_str());
            return 3;
        }
    }

    // An event problem sets this to 5 and the run goes on, so one bad event does not hide the
    // output of the others.
    int status = 0;
    // The time printed on device lines. The device callbacks hold it by reference, so it has to be
    // declared outside the harness's scope and set before anything can write.
    std::uint64_t now = 0;
    bool quiet = false;  // outlives the engine, whose teardown may still write
    {
        // Lives in a block of its own, so that its destructor, and any message it causes, has run
        // before the final flush.
        Harness h(wallStart);
        auto printer = [&](const std::string& name) {
            // Copies the name, because the callback is used after this call has returned. The
            // time, the quiet flag and the decode flag are main's own variables and are read
            // afresh for each message.
            return [&, name](const FakeDevice::Bytes& bytes) {
                if (quiet) return;
                std::printf("t=%llu dev=%s %s\n", static_cast<unsigned long long>(now), name.c_str(),
                            Hex(bytes).c_str());
                if (decode)
                    for (const std::string& l : DecodeDeviceCommand(bytes)) std::printf("# %s\n", l.c_str());
            };
        };
        // The leading # keeps these lines apart from the device messages for whoever reads the
        // output.
        auto note = [&](const Event& e, const std::string& what) {
            std::printf("# t=%llu %s: %s\n", static_cast<unsigned long long>(e.at), e.kind.c_str(), what.c_str());
        };
        // Looks up the source an event names. A missing one is already reported and counted in the
        // status here, so callers only have to skip their work on null.
        auto source = [&](const Event& e) -> Source* {
            Source* s = h.Find(e.args.at("src"));
            if (!s) {
                note(e, "no source named \"" + e.args.at("src") + "\"");
                status = 5;
            }
            return s;
        };
        auto taken = [&](const Event& e) {
            note(e, "a source named \"" + e.args.at("name") + "\" exists");
            status = 5;
        };
        // Returns the default for an absent key. Negative speeds were rewritten as unsigned text
        // during parsing, so the unsigned conversion fits all keys.
        auto num = [](const Event& e, const char* key, std::uint64_t dflt) {
            auto it = e.args.find(key);
            return it == e.args.end() ? dflt : std::strtoull(it->second.c_str(), nullptr, 10);
        };
        // Carries out one event. The kinds match the tables above, so there is no final branch for
        // an unknown one.
        auto run = [&](const Event& e) {
            if (e.kind == "app") {
                // Applications and devices share one set of names, because later events find
                // either by name alone.
                if (h.Find(e.args.at("name"))) return taken(e);
                if (!h.App(e.args.at("name"), static_cast<std::uint16_t>(num(e, "space", 1)), num(e, "epoch", 0)))
                    note(e, "Could not find the Space for a new connection.");
            } else if (e.kind == "device") {
                const std::string& name = e.args.at("name");
                if (h.Find(name)) return taken(e);
                // Printed from the start: a refused device is still sent its off message.
                if (!h.Device(name, static_cast<std::uint16_t>(num(e, "space", 1)), printer(name)))
                    note(e, "Could not find the Space for a new connection.");
            } else if (e.kind == "script") {
                Source* s = source(e);
                if (!s) {
                    status = 5;
                    return;
                }
                // With neither key the script goes out as relative with time 0; abs=5000 sends
                // 5000 with the absolute flag set.
                bool absolute = e.args.count("abs") != 0;
                std::string result = h.Script(s, e.text, num(e, absolute ? "abs" : "rel", 0), absolute);
                if (!result.empty()) {
                    note(e, e.args.at("file") + ": " + result);
                    // Two outcomes lead to this status: an error text from the harness, or no
                    // error but nothing installed. The second is asked right after the call, since
                    // it concerns the latest script.
                    status = 5;
                } else if (!h.LastScriptYielded()) {
                    note(e, e.args.at("file") + ": the script yields nothing to install (sorn-dump shows its parse)");
                    status = 5;
                }
            } else if (e.kind == "disconnect") {
                if (source(e)) h.Disconnect(e.args.at("src"));
            } else if (e.kind == "settime") {
                Source* s = source(e);
                if (!s) return;
                std::uint64_t t = num(e, "time", 0);
                // The comparison has to come first because the subtraction is unsigned and would
                // wrap to a huge time. With epoch 1000, time=1500 sets the source to 500, while
                // time=900 is only noted.
                if (t < EngineCore::Epoch(s))
                    note(e, "SetTime value is less then the given Epoch. SetTime ignored.");
                else
                    h.Core().SetTime(s, t - EngineCore::Epoch(s));
            } else if (e.kind == "freeze" || e.kind == "suspend") {
                Source* s = source(e);
                if (!s) return;
                bool on = e.args.at("on") == "yes";
                if (e.kind == "freeze")
                    h.Core().Freeze(s, on);
                else
                    h.Core().Suspend(s, on);
            } else if (e.kind == "speed") {
                Source* s = source(e);
                if (s && !h.Core().SetSpeed(s, static_cast<std::uint16_t>(num(e, "num", 1)),
                                            static_cast<std::uint16_t>(num(e, "den", 1))))
                    note(e, "speed refused: the denominator is 0");
            }
        };

        // The set sorts the times and drops duplicates. With --until 25, a tick of 10 and one
        // event at 15 it holds 0, 10, 15 and 20.
        std::set<std::uint64_t> times;
        for (const Event& e : events) times.insert(e.at);
        for (std::uint64_t t = 0; t <= until; t += tick) times.insert(t);
        for (std::uint64_t t : times) {
            // Both clocks move before any event runs, so a message written during an event carries
            // the right time.
            now = t;
            h.SetNow(wallStart + t);
            // Scanning the whole list each time keeps events of the same time in command-line
            // order.
            for (const Event& e : events)
                if (e.at == t) run(e);
            // A time that is there only for an event gets no round; its effects wait for the next
            // tick multiple, if one is left before the end.
            if (t % tick != 0) continue;
            try {
                h.RoundAt(wallStart + t);
            } catch (const char* text) {
                // An exception ends the run at once, and the remaining times are not played.
                std::printf("# t=%llu round: %s\n", static_cast<unsigned long long>(t), text);
                std::fflush(stdout);
                return 4;
            } catch (...) {
                std::printf("# t=%llu round: Unknown exception from schedule loop.\n",
                            static_cast<unsigned long long>(t));
                std::fflush(stdout);
                return 4;
            }
        }
        // The last time in the set can lie before the end: with --until 25 and a tick of 10 it may
        // be 20. Messages sent during teardown are to carry the end time.
        now = until;
        // Without --stop the run ends with the engine as it stands: what its
        // teardown sends is not shown.
        quiet = !stop;
    }
    // Output that could not be written gives 1, whatever the status was, so a cut-off listing does
    // not pass for a complete one.
    return std::fflush(stdout) == 0 ? status : 1;
}
