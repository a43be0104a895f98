// sorn-send: the test application. Opens the client interface library,
// finds the engine for a space (the router starts one when none runs), sends
// a script file and, by option, a set-time or a retraction, and prints the
// library's status text for every step (see kManual).
#include "engine/script/RecordDump.h"
#include "interfaces/Sorn_Interfaces.h"
#include "tools/common/CommandLine.h"
#include "tools/common/InputFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <chrono>

namespace {

// Sends a retraction, a script and a set-time to one engine through the client interface library,
// each of them optional, and reports the library's status for every step. The command line fills
// one options record, which is checked in full before the library is opened. The script is also
// parsed locally, which yields a warning and a distinct exit code but does not stop the sending.
// Once connected, the first failed step suppresses those after it, while the release of the
// client, list and core at the end still runs.
struct Options {
    unsigned long space = 1;
    unsigned long long epoch = 0;
    unsigned long timeoutMs = 10000;
    unsigned long long at = 0;
    // Changes what the script time means: it is compared with the epoch only when this is set, as
    // a relative time has no such lower bound.
    bool absolute = false;
    // Kept apart from the value, because 0 is a valid time to set.
    bool setTime = false;
    unsigned long long setTimeMs = 0;
    // An empty name means that no retraction was asked for.
    std::string retractKind, retractName;
    std::string script;
    unsigned long long holdMs = 0;
};

const char kManual[] =
    "usage: sorn-send [--space N] [--epoch E] [--timeout MS] [--at MS [--absolute]]\n"
    "                 [--set-time MS] [--retract experience|media|device NAME] [--hold MS]\n"
    "                 [SCRIPT]\n"
    "\n"
    "The test application: finds the engine of space N (the router starts one when none\n"
    "runs), sends a retraction, the script file SCRIPT and a set-time, in this order, and\n"
    "prints the client interface library's status text for every step.\n"
    "\n"
    "Options:\n"
    "  --space N        the space to join (0 to 65535, default 1)\n"
    "  --epoch E        the application's epoch in ms (default 0)\n"
    "  --timeout MS     the time-out of every request (default 10000)\n"
    "  --at MS          the script's time: MS after the source's current time, or with\n"
    "  --absolute       the application's time MS, the source's MS - E (default: now)\n"
    "  --set-time MS    sets the application's time to MS (the source's to MS - E) after\n"
    "                   the script; an absolute time below E is refused, as the engine\n"
    "                   would ignore it without a word\n"
    "  --retract KIND NAME  retracts the experience, media or device section NAME first\n"
    "  --hold MS        keeps the connection, and so the source and its effects, for MS\n"
    "                   after the last step; the engine drops what an application sent\n"
    "                   when its connection goes\n"
    "  --help, --version\n"
    "\n"
    "Output on stdout, one line per step:\n"
    "  library: <version>\n"
    "  open engine list: <status text>\n"
    "  connect engine: <status text>\n"
    "  engine: <name> <version> (space N)\n"
    "  send retraction: | send script: | set time: <status text>\n"
    "  holding the connection for MS ms\n"
    "The script is parsed here first, as the engine parses it; a script that yields\n"
    "nothing the engine can use (no section survives the parse) is still sent, with a\n"
    "warning on stderr.\n"
    "\n"
    "Exit status: 0 every step succeeded; 1 a step failed or the script cannot be read\n"
    "(the step and its status on stderr); 2 a usage error; 3 the script was sent but\n"
    "yields nothing.\n"
    "\n"
    "Example:\n"
    "  sorn-send --space 1 --hold 5000 engine/script/examples/example.sorn\n";

// Makes a name fit to stand as element text. It goes over the input once, so an ampersand it has
// just written is not escaped again. Quotes stay as they are, which suits element text but not an
// attribute value.
std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// Treats an empty file as an error, so that in main an empty text can only mean that no script was
// named.
bool ReadScript(const std::string& path, std::string& text, std::string& why) {
    if (!tools::ReadInputFile(path, text, why)) return false;
    if (text.empty()) {
        why = "empty";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    tools::CommandLine args({"sorn-send", kManual}, argc, argv);
    std::string operand;
    while (args.Next()) {
        if (args.Number("--space", o.space, 0, 65535)) {
        } else if (args.Number("--epoch", o.epoch)) {
        } else if (args.Number("--timeout", o.timeoutMs, 0, 0xFFFFFFFEull)) {
        } else if (args.Number("--at", o.at)) {
        } else if (args.Flag("--absolute")) {
            o.absolute = true;
        } else if (args.Number("--set-time", o.setTimeMs)) {
            o.setTime = true;
        } else if (args.Number("--hold", o.holdMs, 0, 24ull * 3600 * 1000)) {
        } else if (args.Value("--retract", o.retractKind)) {
            // The name is a second word after the kind. A repeated option replaces the earlier
            // pair, so one run sends at most one retraction.
            args.MoreValue("--retract", o.retractName);
            if (o.retractKind != "experience" && o.retractKind != "media" && o.retractKind != "device")
                args.Fail("--retract takes experience, media or device");
        } else if (args.Operand(operand)) {
            // The operand is read into its own variable first; read straight into the options, a
            // second script would overwrite the first before this test could notice it.
            if (!o.script.empty()) args.Fail("one script at a time");
            o.script = operand;
        } else {
            args.Unknown();
        }
    }
    // Holding the connection does not count as something to send, so --hold alone is refused.
    if (o.script.empty() && !o.setTime && o.retractName.empty()) args.Fail("nothing to send");
    // The engine drops an application time before the epoch silently; the
    // request would be handed over, and told OK, for nothing.
    if (o.absolute && !o.script.empty() && o.at < o.epoch)
        args.Fail("the script's time " + std::to_string(o.at) + " (--absolute) is before the epoch " +
                  std::to_string(o.epoch) + ": the engine would ignore the script");
    // A time equal to the epoch is allowed and means 0 for the source: with epoch 5000, 5000
    // passes and 4999 does not.
    if (o.setTime && o.setTimeMs < o.epoch)
        args.Fail("--set-time " + std::to_string(o.setTimeMs) + " is before the epoch " + std::to_string(o.epoch) +
                  ": the engine would ignore it");

    std::string text, why;
    // Done before the library is opened, so a wrong path does not cost a connection.
    if (!o.script.empty() && !ReadScript(o.script, text, why)) {
        tools::Error("sorn-send", "script %s: %s", o.script.c_str(), why.c_str());
        return 1;
    }
    // The engine's parser is silent about what it drops; the same parse here
    // tells the user before the engine quietly installs nothing.
    bool yieldsNothing = false;
    if (!text.empty()) {
        Sorn_Engine_ns::ScriptDumper local;
        local.Feed(text);
        local.Finish();
        // Only remembered for the exit code; the script is still sent below, and the engine's own
        // answer is printed.
        yieldsNothing = !local.Yielded();
        if (yieldsNothing)
            tools::Error("sorn-send", "warning: %s yields nothing the engine would install (sorn-dump shows the parse)",
                         o.script.c_str());
    }

    // Zeroed, so that the status and pointer tested below have defined values even if the call
    // fills in nothing.
    Sorn_TEntryPointOut1 entry{};
    std::uint32_t version = 0;
    // The call's result, the status it stored and the interface pointer must all be good before
    // the pointer is cast. The cast is valid only for the version requested here, so the two have
    // to change together.
    if (!Sorn_EntryPoint(SORN_INTERFACES_REQUEST_1_1, &version, nullptr, reinterpret_cast<std::uint8_t*>(&entry)) ||
        entry.uStatus != Sorn_Status_OK || entry.pvInterface == nullptr) {
        tools::Error("sorn-send", "the client interface library refused version 1.1 (status %u)", entry.uStatus);
        return 1;
    }
    auto* core = static_cast<Sorn_ICore1_1*>(entry.pvInterface);
    std::printf("library: %s\n", core->GetVersionString(core));

    // Stays set once a step has failed. The later steps test it, and the function runs on to the
    // releases instead of returning early.
    int failed = 0;
    // Reports a step that has already been carried out: the library call is an argument and runs
    // before the body. The returned bool lets steps be chained.
    auto step = [&](const char* what, Sorn_TStatus1 r) {
        std::printf("%s: %s\n", what, core->GetStatusText(core, r));
        // Puts the line out before the error text, so the two keep their order when both streams
        // go to the same place.
        std::fflush(stdout);
        if (r != Sorn_Status_OK) {
            tools::Error("sorn-send", "%s failed: %s (%u)", what, core->GetStatusText(core, r), r);
            failed = 1;
        }
        return r == Sorn_Status_OK;
    };

    // Null until obtained, so the end releases just what the run really got.
    Sorn_IEngineList1_1* list = nullptr;
    Sorn_IEngineClient1_1* client = nullptr;
    // The second call goes through the list that the first one fills in, so it must not run if the
    // first failed; the short-circuit sees to that.
    if (step("open engine list", core->OpenEngineList(core, &list, "sorn-send", "1.0.0", o.timeoutMs)) &&
        step("connect engine", list->ConnectEngine(list, static_cast<std::uint16_t>(o.space), o.epoch, &client,
                                                   o.timeoutMs))) {
        std::printf("engine: %s %s (space %lu)\n", client->Info->GetName(client->Info),
                    client->Info->GetVersion(client->Info), o.space);
        if (!o.retractName.empty()) {
            // The kind is one of three words checked during parsing and goes in unchanged; the
            // name is free text and has to be escaped, or an ampersand in it would break the
            // markup.
            std::string retraction = "<sorn><retract><" + o.retractKind + ">" + Escape(o.retractName) + "</" +
                                     o.retractKind + "></retract></sorn>";
            step("send retraction", client->SendScript(client, retraction.data(),
                                                       static_cast<std::uint32_t>(retraction.size()), 0, 0,
                                                       o.timeoutMs));
        }
        if (!failed && !text.empty())
            step("send script", client->SendScript(client, text.data(), static_cast<std::uint32_t>(text.size()),
                                                   o.at, o.absolute ? 1 : 0, o.timeoutMs));
        if (!failed && o.setTime) step("set time", client->SetTime(client, o.setTimeMs, o.timeoutMs));
        // Reached with failed set, the wait is skipped, so a failed run ends without delay.
        if (!failed && o.holdMs > 0) {
            std::printf("holding the connection for %llu ms\n", o.holdMs);
            // Without the flush, a piped reader could get this line only after the wait.
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(o.holdMs));
        }
    }
    // Released in the reverse order of acquisition, with the library's own release last. The core
    // has to outlast the steps, which take their status texts from it.
    if (client != nullptr) client->Release(client);
    if (list != nullptr) list->Release(list);
    core->Release(core);
    entry.pfnRelease();
    // A failed step outranks the empty script: if sending such a script fails, the code is 1, not
    // 3.
    return failed ? 1 : yieldsNothing ? 3 : 0;
}
