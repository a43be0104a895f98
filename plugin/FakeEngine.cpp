/*
 * Imitates the engine link in memory: Open makes a core, the core a list, and the list its
 * clients. Each of these refers back to the one FakeEngine, writes its calls to that log and takes
 * its results from the status fields there, so a test sets the fields first and reads the log
 * afterwards. The FakeEngine must outlive the objects it hands out, since their destructors still
 * write to its log and lower its count.
 */
#include "plugin/FakeEngine.h"

namespace Sorn_Plugin {

namespace {

class FakeClient final : public EngineClient {
public:
    FakeClient(FakeEngine& e, int id) : e_(e), id_(id) { ++e_.liveObjects; }
    ~FakeClient() override {
        e_.calls.push_back("release client " + std::to_string(id_));
        --e_.liveObjects;
    }
    int SendScript(const char* text, std::uint32_t length, std::uint64_t timeMs, bool absolute,
                   std::uint32_t timeoutMs) override {
        e_.calls.push_back("send " + std::to_string(id_));
        // The length bounds the stored text, so a script needs no terminator.
        e_.scripts.push_back({id_, std::string(text ? text : "", length), timeMs, absolute, timeoutMs});
        return e_.sendStatus;
    }
    int SetTime(std::uint64_t timeMs, std::uint32_t timeoutMs) override {
        e_.calls.push_back("settime " + std::to_string(id_) + " " + std::to_string(timeMs) + " " +
                           std::to_string(timeoutMs));
        // The clock moves only when the call is set to succeed.
        if (e_.setTimeStatus == kStatusOk) e_.engineTimeMs = timeMs;
        return e_.setTimeStatus;
    }
    int GetTime(std::uint64_t* timeMs, std::uint32_t timeoutMs) override {
        e_.calls.push_back("gettime " + std::to_string(id_) + " " + std::to_string(timeoutMs));
        *timeMs = e_.engineTimeMs;
        return e_.getTimeStatus;
    }
    // These four have no status field and do not log their time-out.
    int Freeze(std::uint32_t) override { return Log("freeze"); }
    int Unfreeze(std::uint32_t) override { return Log("unfreeze"); }
    int Suspend(std::uint32_t) override { return Log("suspend"); }
    int Resume(std::uint32_t) override { return Log("resume"); }

private:
    int Log(const char* what) {
        e_.calls.push_back(std::string(what) + " " + std::to_string(id_));
        return kStatusOk;
    }
    FakeEngine& e_;
    int id_;
};

class FakeList final : public EngineList {
public:
    explicit FakeList(FakeEngine& e) : e_(e) { ++e_.liveObjects; }
    ~FakeList() override {
        e_.calls.push_back("release list");
        --e_.liveObjects;
    }
    int ConnectEngine(std::uint16_t space, std::uint64_t epoch, std::unique_ptr<EngineClient>* client,
                      std::uint32_t timeoutMs) override {
        e_.calls.push_back("connect " + std::to_string(space) + " " + std::to_string(epoch) + " " +
                           std::to_string(timeoutMs));
        // A refused connection leaves clientsMade alone, so ids number only the clients really
        // made, from 1.
        if (e_.connectStatus != kStatusOk) return e_.connectStatus;
        *client = std::make_unique<FakeClient>(e_, ++e_.clientsMade);
        return kStatusOk;
    }

private:
    FakeEngine& e_;
};

class FakeCore final : public Core {
public:
    explicit FakeCore(FakeEngine& e) : e_(e) { ++e_.liveObjects; }
    ~FakeCore() override {
        e_.calls.push_back("release core");
        --e_.liveObjects;
    }
    int OpenEngineList(std::unique_ptr<EngineList>* list, const char* name, const char* version,
                       std::uint32_t timeoutMs) override {
        // A null version is logged as "(none)"; the name must not be null.
        e_.calls.push_back(std::string("list ") + name + " " + (version ? version : "(none)") + " " +
                           std::to_string(timeoutMs));
        if (e_.listStatus != kStatusOk) return e_.listStatus;
        *list = std::make_unique<FakeList>(e_);
        return kStatusOk;
    }

private:
    FakeEngine& e_;
};

}  // namespace

// Installs itself and remembers the link it displaced. Nested fakes must be destroyed in reverse
// order, or a destructor would reinstall a link that no longer exists.
FakeEngine::FakeEngine() : previous_(SetEngineLink(this)) {}
FakeEngine::~FakeEngine() { SetEngineLink(previous_); }

int FakeEngine::Open(std::unique_ptr<Core>* core, std::uint32_t* version) {
    calls.push_back("open");
    *version = reportedVersion;
    // The version has already been written by now, so a refused Open still reports one.
    if (openStatus != kStatusOk) return openStatus;
    *core = std::make_unique<FakeCore>(*this);
    return kStatusOk;
}

std::vector<std::string> FakeEngine::ScriptTexts() const {
    std::vector<std::string> out;
    for (const auto& s : scripts) out.push_back(s.text);
    return out;
}

}  // namespace Sorn_Plugin
