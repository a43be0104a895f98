// sorn-send: the test application. Opens the client interface library,
// finds the engine for a space (the router starts one when none runs), sends
// a script file and, by option, a set-time or a retraction, and prints the
// library's status text for every step.
//
//   sorn-send [--space N] [--epoch E] [--timeout MS] [--at MS [--absolute]]
//             [--set-time MS] [--retract KIND NAME] [--hold MS] [SCRIPT]
//
// KIND is experience, media or device. --hold keeps the connection (and so
// the source with its effects) for that long after sending; the engine
// drops what an application sent when it goes. Exits 0 when every step succeeded,
// 1 with a message naming the failed step otherwise, 2 for a bad command line.
#include "interfaces/Sorn_Interfaces.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>

namespace {

// Sends one batch of requests to an engine through the client library's function tables, stopping
// at the first failure. Options are parsed and the script is read before the library is opened, so
// local mistakes never reach the engine. The order is then fixed: open the engine list, connect,
// retract, send the script, set the time, hold. One lambda reports each result and records failure
// in a flag that gates the later requests and becomes the exit status. Whatever was obtained is
// released in reverse order at the end.
constexpr std::size_t kMaxScriptBytes = 64u << 20;

// Settings with their defaults. An empty script or retraction name means that the request was not
// asked for. Set-time needs its own flag because 0 is a valid time to send.
struct Options {
    unsigned long space = 1;
    unsigned long long epoch = 0;
    unsigned long timeoutMs = 10000;
    unsigned long long at = 0;
    bool absolute = false;
    bool setTime = false;
    unsigned long long setTimeMs = 0;
    std::string retractKind, retractName;
    std::string script;
    unsigned long long holdMs = 0;
};

// Gives back the exit status for a bad command line, so callers can return the call directly.
int Usage(const char* why) {
    std::fprintf(stderr,
                 "sorn-send: %s\n"
                 "usage: sorn-send [--space N] [--epoch E] [--timeout MS] [--at MS [--absolute]]\n"
                 "                 [--set-time MS] [--retract experience|media|device NAME] [--hold MS]\n"
                 "                 [SCRIPT]\n",
                 why);
    return 2;
}

// Accepts a null pointer as "argument missing", so the result of next() can be passed straight in.
// The first character must be a digit because strtoull would skip blanks and accept a sign,
// turning "-1" into the largest 64-bit value. The caller may use the result only when this returns
// true.
bool Number(const char* text, unsigned long long max, unsigned long long& out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    // strtoull reports overflow through errno but does not clear it on success, so a value left
    // from earlier would look like a failure.
    errno = 0;
    char* end = nullptr;
    out = std::strtoull(text, &end, 10);
    // The end test refuses trailing text such as "12ms".
    return errno == 0 && *end == '\0' && out <= max;
}

// Makes a name usable as XML element text. Each input character is handled once, so an ampersand
// produced by a replacement is not escaped again. Quotes stay as they are, which suits element
// text but would not be enough inside an attribute.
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

// Loads a whole script, or returns false with the reason in why. The text is assigned only once
// reading has succeeded. An empty file counts as a failure, because main takes empty text to mean
// that no script was given.
bool ReadScript(const std::string& path, std::string& text, std::string& why) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    // Checked before opening: opening a named pipe could block until something writes to it, and a
    // directory has no script to read.
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    // Exactly 64 MiB, 67108864 bytes, still passes. The limit lies far below what the 32-bit
    // length passed to SendScript can hold.
    if (static_cast<unsigned long long>(st.st_size) > kMaxScriptBytes) {
        why = "larger than 64 MiB";
        return false;
    }
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    // A failed open leaves the stream failed without end-of-file, which is how a file that exists
    // but may not be read ends up here.
    if (!f && !f.eof()) {
        why = "cannot be read";
        return false;
    }
    text = s.str();
    if (text.empty()) {
        why = "empty";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        unsigned long long v = 0;
        // Consumes the following argument, or gives null at the end of the command line without
        // moving i.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--help" || a == "-h") {
            std::printf("usage: sorn-send [--space N] [--epoch E] [--timeout MS] [--at MS [--absolute]]\n"
                        "                 [--set-time MS] [--retract experience|media|device NAME] [--hold MS]\n"
                        "                 [SCRIPT]\n"
                        "Finds an engine for space N (asking the router to start one), sends SCRIPT, a\n"
                        "set-time or a retraction, prints the library's status texts and holds the\n"
                        "connection for --hold MS. Exit 0 on success, 1 on a failed request, 2 on a\n"
                        "usage error.\n");
            return 0;
        }
        if (a == "--space") {
            // The upper limit matches the 16-bit space number that ConnectEngine receives, so the
            // later cast loses nothing.
            if (!Number(next(), 65535, v)) return Usage("--space takes a number from 0 to 65535");
            o.space = static_cast<unsigned long>(v);
        } else if (a == "--epoch") {
            if (!Number(next(), ~0ull, v)) return Usage("--epoch takes a number");
            o.epoch = v;
        } else if (a == "--timeout") {
            if (!Number(next(), 0xFFFFFFFEull, v)) return Usage("--timeout takes milliseconds");
            o.timeoutMs = static_cast<unsigned long>(v);
        } else if (a == "--at") {
            if (!Number(next(), ~0ull, v)) return Usage("--at takes milliseconds");
            o.at = v;
        } else if (a == "--absolute") {
            o.absolute = true;
        } else if (a == "--set-time") {
            if (!Number(next(), ~0ull, v)) return Usage("--set-time takes milliseconds");
            o.setTime = true;
            o.setTimeMs = v;
        } else if (a == "--hold") {
            // At most one day, 86400000 ms.
            if (!Number(next(), 24ull * 3600 * 1000, v)) return Usage("--hold takes milliseconds");
            o.holdMs = v;
        } else if (a == "--retract") {
            // Two separate statements fix the order, kind first and then name; as arguments of a
            // single call they could be evaluated either way round.
            const char* kind = next();
            const char* name = next();
            if (kind == nullptr || name == nullptr) return Usage("--retract takes a kind and a name");
            o.retractKind = kind;
            o.retractName = name;
            if (o.retractKind != "experience" && o.retractKind != "media" && o.retractKind != "device")
                return Usage("--retract takes experience, media or device");
        } else if (!a.empty() && a[0] == '-') {
            return Usage(("unknown option " + a).c_str());
        } else if (o.script.empty()) {
            o.script = a;
        } else {
            return Usage("one script at a time");
        }
    }
    // The timing and connection options do not count as work on their own, and an empty retraction
    // name is treated as no retraction.
    if (o.script.empty() && !o.setTime && o.retractName.empty()) return Usage("nothing to send");

    std::string text, why;
    if (!o.script.empty() && !ReadScript(o.script, text, why)) {
        std::fprintf(stderr, "sorn-send: script %s: %s\n", o.script.c_str(), why.c_str());
        return 1;
    }

    // Zeroed so that the status printed below has a defined value even if the call fails without
    // filling the structure.
    Sorn_TEntryPointOut1 entry{};
    std::uint32_t version = 0;
    if (!Sorn_EntryPoint(SORN_INTERFACES_REQUEST_1_1, &version, nullptr, reinterpret_cast<std::uint8_t*>(&entry)) ||
        entry.uStatus != Sorn_Status_OK || entry.pvInterface == nullptr) {
        std::fprintf(stderr, "sorn-send: the client interface library refused version 1.1 (status %u)\n",
                     entry.uStatus);
        return 1;
    }
    auto* core = static_cast<Sorn_ICore1_1*>(entry.pvInterface);
    std::printf("library: %s\n", core->GetVersionString(core));

    int failed = 0;
    // The request has already been made by the time this runs, since its status is the argument.
    // The text is flushed at once so that a program reading the output through a pipe sees each
    // step as it ends. The failure flag is set here and never cleared.
    auto step = [&](const char* what, Sorn_TStatus1 r) {
        std::printf("%s: %s\n", what, core->GetStatusText(core, r));
        std::fflush(stdout);
        if (r != Sorn_Status_OK) {
            std::fprintf(stderr, "sorn-send: %s failed: %s (%u)\n", what, core->GetStatusText(core, r), r);
            failed = 1;
        }
        return r == Sorn_Status_OK;
    };

    Sorn_IEngineList1_1* list = nullptr;
    Sorn_IEngineClient1_1* client = nullptr;
    // The short circuit matters: the second call goes through the list pointer, which may be used
    // only after the first step has succeeded.
    if (step("open engine list", core->OpenEngineList(core, &list, "sorn-send", "1.0.0", o.timeoutMs)) &&
        step("connect engine", list->ConnectEngine(list, static_cast<std::uint16_t>(o.space), o.epoch, &client,
                                                   o.timeoutMs))) {
        std::printf("engine: %s %s (space %lu)\n", client->Info->GetName(client->Info),
                    client->Info->GetVersion(client->Info), o.space);
        // The retraction goes ahead of the script, so one run can withdraw something and then send
        // a script. The name is escaped because it may hold any characters; the kind is already
        // limited to three known words.
        if (!o.retractName.empty()) {
            std::string retraction = "<sorn><retract><" + o.retractKind + ">" + Escape(o.retractName) + "</" +
                                     o.retractKind + "></retract></sorn>";
            step("send retraction", client->SendScript(client, retraction.data(),
                                                       static_cast<std::uint32_t>(retraction.size()), 0, 0,
                                                       o.timeoutMs));
        }
        // Skipped after a failed retraction, and when no script was named, in which case the text
        // is empty.
        if (!failed && !text.empty())
            step("send script", client->SendScript(client, text.data(), static_cast<std::uint32_t>(text.size()),
                                                   o.at, o.absolute ? 1 : 0, o.timeoutMs));
        if (!failed && o.setTime) step("set time", client->SetTime(client, o.setTimeMs, o.timeoutMs));
        if (!failed && o.holdMs > 0) {
            std::printf("holding the connection for %llu ms\n", o.holdMs);
            // Without the flush, the message could stay in the buffer for the whole sleep.
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(o.holdMs));
        }
    }
    // The pointers start as null and are tested because an earlier step may have failed. The core
    // goes after the objects obtained through it, and the library's own release function comes
    // last.
    if (client != nullptr) client->Release(client);
    if (list != nullptr) list->Release(list);
    core->Release(core);
    entry.pfnRelease();
    return failed;
}
