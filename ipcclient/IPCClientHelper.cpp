// A remote-controlled process for the multi-process tests of the IPC client
// library. It reads one command per line on stdin and answers each with one
// line on stdout; a background wait ("await") answers at once with "started"
// and later with a line "done <tag> ...". Names given in commands are the
// test's names for endpoints and streams held by this process.
//
//   server                            -> ok | null (endpoint "server")
//   client E                          -> <module id>  | null
//   id E | peer E | status E          -> number
//   connect E <type> <module> <ms>    -> status
//   accept E <module> <ms>            -> status
//   disconnect E | release E | cancel E -> ok
//   open E <dst> <ms> S               -> ok | null | notconnected
//   write S <hex> <ms>                -> <status> <bytes written>
//   read S <capacity> <ms>            -> <status> <bytes read> <hex>
//   close S <0|1>                     -> ok
//   writer S                          -> number
//   wait E <ms> S <module>...         -> ok <index> <writer> | null
//   await <tag> E <ms> S <module>...  -> started; later: done <tag> ok <index> <writer> | done <tag> null
//   live <module>                     -> 0 | 1
//   info <slot>                       -> <sequence> <writer> <target> <reader state> <writer state>
//   tick <n>                          -> ok (n stream clean-up steps; needs "server")
//   exit
#include "ipcclient/IPComms.h"
#include "platform/ThisCommSystem.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex g_out;

void Say(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out);
    std::cout << line << '\n' << std::flush;
}

std::string Hex(const std::vector<unsigned char>& b, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s.empty() ? "-" : s;
}

std::vector<unsigned char> Unhex(const std::string& s) {
    std::vector<unsigned char> b;
    if (s == "-") return b;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

struct Helper {
    std::mutex mutex;  // guards the maps (background waits add streams)
    IIPComms* server = nullptr;
    std::map<std::string, IIPComms*> endpoints;
    std::map<std::string, IIPCStream*> streams;
    std::vector<std::thread> waits;

    IIPComms* E(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = endpoints.find(name);
        return it == endpoints.end() ? nullptr : it->second;
    }
    IIPCStream* S(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = streams.find(name);
        return it == streams.end() ? nullptr : it->second;
    }
    ThisCommSystem* Comm() {
        static ThisCommSystem* comm = nullptr;
        if (server) return server->GetCommSystem();
        if (!comm) {
            try {
                comm = ThisCommSystem::Create(false);
            } catch (...) {
                comm = nullptr;
            }
        }
        return comm;
    }

    std::string Wait(const std::string& e, std::uint32_t ms, const std::string& s, std::istringstream& in) {
        std::vector<Module_ID_Entry> list;
        unsigned id = 0;
        while (in >> id) {
            Module_ID_Entry entry;
            entry.ModuleId = static_cast<std::uint16_t>(id);
            list.push_back(entry);
        }
        IIPComms* c = E(e);
        if (!c) return "noendpoint";
        std::uint32_t count = static_cast<std::uint32_t>(list.size());
        IIPCStream* st = c->WaitForReader(list.data(), count, ms);
        if (!st) return "null";
        {
            std::lock_guard<std::mutex> lock(mutex);
            streams[s] = st;
        }
        return "ok " + std::to_string(count) + " " + std::to_string(st->GetWriterModule());
    }

    std::string Run(const std::string& line) {
        std::istringstream in(line);
        std::string cmd, a, b;
        in >> cmd;
        if (cmd == "server") {
            server = IIPComms::CreateServer();
            if (!server) return "null";
            std::lock_guard<std::mutex> lock(mutex);
            endpoints["server"] = server;
            return "ok";
        }
        if (cmd == "client") {
            in >> a;
            IIPComms* c = IIPComms::CreateClient();
            if (!c) return "null";
            std::lock_guard<std::mutex> lock(mutex);
            endpoints[a] = c;
            return std::to_string(c->GetModuleId());
        }
        if (cmd == "id" || cmd == "peer" || cmd == "status") {
            in >> a;
            IIPComms* c = E(a);
            if (!c) return "noendpoint";
            if (cmd == "id") return std::to_string(c->GetModuleId());
            if (cmd == "peer") return std::to_string(c->GetPeerId());
            return std::to_string(c->GetStatus().GetCode());
        }
        if (cmd == "connect") {
            unsigned type = 0, module = 0, ms = 0;
            in >> a >> type >> module >> ms;
            IIPComms* c = E(a);
            if (!c) return "noendpoint";
            return std::to_string(
                c->Connect(static_cast<std::uint8_t>(type), static_cast<std::uint16_t>(module), ms).GetCode());
        }
        if (cmd == "accept") {
            unsigned module = 0, ms = 0;
            in >> a >> module >> ms;
            IIPComms* c = E(a);
            if (!c) return "noendpoint";
            return std::to_string(c->Accept(static_cast<std::uint16_t>(module), ms).GetCode());
        }
        if (cmd == "disconnect" || cmd == "release" || cmd == "cancel") {
            in >> a;
            IIPComms* c = E(a);
            if (!c) return "noendpoint";
            if (cmd == "disconnect") c->Disconnect();
            if (cmd == "cancel") c->CancelWait();
            if (cmd == "release") {
                c->Release();
                if (c == server) server = nullptr;
                std::lock_guard<std::mutex> lock(mutex);
                endpoints.erase(a);
            }
            return "ok";
        }
        if (cmd == "open") {
            unsigned dst = 0, ms = 0;
            in >> a >> dst >> ms >> b;
            IIPComms* c = E(a);
            if (!c) return "noendpoint";
            IIPCStream* s = c->OpenWriter(static_cast<std::uint16_t>(dst), ms);
            if (!s) return "null";
            if (IsIPCWriterNotConnected(s)) return "notconnected";
            std::lock_guard<std::mutex> lock(mutex);
            streams[b] = s;
            return "ok";
        }
        if (cmd == "write") {
            unsigned ms = 0;
            in >> a >> b >> ms;
            IIPCStream* s = S(a);
            if (!s) return "nostream";
            std::vector<unsigned char> bytes = Unhex(b);
            std::uint32_t len = static_cast<std::uint32_t>(bytes.size());
            StatusCode st = s->Transfer(bytes.empty() ? nullptr : bytes.data(), len, ms);
            return std::to_string(st.GetCode()) + " " + std::to_string(len);
        }
        if (cmd == "read") {
            unsigned cap = 0, ms = 0;
            in >> a >> cap >> ms;
            IIPCStream* s = S(a);
            if (!s) return "nostream";
            std::vector<unsigned char> bytes(cap ? cap : 1);
            std::uint32_t len = cap;
            StatusCode st = s->Transfer(bytes.data(), len, ms);
            return std::to_string(st.GetCode()) + " " + std::to_string(len) + " " + Hex(bytes, len);
        }
        if (cmd == "close") {
            unsigned abandon = 0;
            in >> a >> abandon;
            IIPCStream* s = S(a);
            if (!s) return "nostream";
            {
                std::lock_guard<std::mutex> lock(mutex);
                streams.erase(a);
            }
            s->Close(abandon != 0);
            return "ok";
        }
        if (cmd == "writer") {
            in >> a;
            IIPCStream* s = S(a);
            return s ? std::to_string(s->GetWriterModule()) : "nostream";
        }
        if (cmd == "wait") {
            unsigned ms = 0;
            in >> a >> ms >> b;
            return Wait(a, ms, b, in);
        }
        if (cmd == "await") {
            std::string tag;
            unsigned ms = 0;
            in >> tag >> a >> ms >> b;
            std::string rest;
            std::getline(in, rest);
            waits.emplace_back([this, tag, a, ms, b, rest] {
                std::istringstream ids(rest);
                Say("done " + tag + " " + Wait(a, ms, b, ids));
            });
            return "started";
        }
        if (cmd == "live") {
            unsigned id = 0;
            in >> id;
            ThisCommSystem* comm = Comm();
            return comm && comm->IsModuleLive(static_cast<std::uint16_t>(id)) ? "1" : "0";
        }
        if (cmd == "info") {
            unsigned slot = 0;
            in >> slot;
            ThisCommSystem* comm = Comm();
            ThisCommSystem::StreamInfo info;
            if (!comm || !comm->GetStreamInfo(static_cast<std::uint16_t>(slot), info)) return "none";
            std::ostringstream o;
            o << info.Sequence << ' ' << info.WriterModule << ' ' << info.TargetModule << ' '
              << unsigned(info.ReaderState) << ' ' << unsigned(info.WriterState);
            return o.str();
        }
        if (cmd == "tick") {
            unsigned n = 0;
            in >> n;
            if (!server) return "noserver";
            for (unsigned i = 0; i < n; ++i) server->GetCommSystem()->SanityTick();
            return "ok";
        }
        return "unknown";
    }
};

}  // namespace

int main() {
    Helper h;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "exit") break;
        if (line.empty()) continue;
        Say(h.Run(line));
    }
    // Background waits end by their time-outs or a cancel the test sent.
    for (auto& t : h.waits) t.join();
    for (auto& s : h.streams) s.second->Close(true);
    for (auto& e : h.endpoints) e.second->Release();
    return 0;
}
