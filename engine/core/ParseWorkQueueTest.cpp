/*
 * Runs the real queue and its worker thread against a fake engine, fake sources and fake streams.
 * Each source has a gate that can hold the worker inside ReadScript, so a test can queue or drop
 * scripts at a known moment. Reads and installs go into one shared log, from which the order of
 * turns can be checked. The tests destroy the queue, which waits for the worker, before they look
 * at the final results and at the number of releases per stream.
 */
#include "engine/core/ParseWorkQueue.h"

#include "engine/script/Parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Sorn_Engine_ns;

namespace {

// A script stream of the fake library: its text, read in pieces.
struct FakeStream {
    // Must stay the first member: ReadScript and the Release callback cast the table's address
    // back to the FakeStream.
    Sorn_IStreamIn1_1 table{};
    std::string text;
    size_t at = 0;
    std::uint32_t failWith = 0;  // a read status other than 1000/1001
    int releases = 0;
};

// Scripts are named by their first experience: "<experience><name>NAME</name>".
std::string Script(const std::string& name, size_t padding = 0) {
    // The padding sits in a comment, so it lengthens the script without changing what is
    // installed.
    return "<sorn><comment>" + std::string(padding, 'x') + "</comment><experience><name>" + name +
           "</name><fragment>f<event>e 00:05</event></fragment></experience></sorn>";
}

// Records what it installs, by the name of each script's experience.
class FakeEngine final : public ParseEngine {
public:
    bool BeginRequest() override {
        std::lock_guard<std::mutex> hold(m);
        // A refused request is not counted, matching the queue, which calls EndRequest only for
        // accepted ones.
        if (refuse) return false;
        ++inFlight;
        return true;
    }
    void EndRequest() override {
        std::lock_guard<std::mutex> hold(m);
        --inFlight;
    }
    bool IsStopping() override { return false; }
    void LockEngine() override { engineLock.lock(); }
    void WakeAndUnlock() override { engineLock.unlock(); }
    // The worker calls this with engineLock and the queue's own lock held, so it records the name,
    // wakes waiting tests and does not call back into the queue.
    void ExecuteInstall(ScriptInstallCommand* command) override {
        std::lock_guard<std::mutex> hold(m);
        std::string name = "?";
        if (!command->Experiences().empty()) name = command->Experiences().front()->name.Text();
        installs.push_back(name);
        log.push_back("install " + name);
        changed.notify_all();
    }
    // Gives up after 30 seconds and returns false, so a stuck worker fails the test instead of
    // hanging it.
    bool WaitForInstalls(size_t n) {
        std::unique_lock<std::mutex> hold(m);
        return changed.wait_for(hold, std::chrono::seconds(30), [&] { return installs.size() >= n; });
    }
    bool WaitForLog(size_t n) {
        std::unique_lock<std::mutex> hold(m);
        return changed.wait_for(hold, std::chrono::seconds(30), [&] { return log.size() >= n; });
    }

    std::mutex m;
    std::condition_variable changed;
    // Separate from m, because ExecuteInstall takes m while the worker already holds this one; a
    // single std::mutex would be locked twice by the same thread.
    std::mutex engineLock;
    bool refuse = false;
    int inFlight = 0;
    std::vector<std::string> installs;
    std::vector<std::string> log;
};

class FakeSource final : public QueuedSource {
public:
    FakeSource(FakeEngine* engine, std::string name) : m_engine(engine), m_name(std::move(name)) {}
    ParseEngine* Engine() override { return m_engine; }
    std::uint32_t ReadScript(Sorn_IStreamIn1_1* table, void* buffer, std::uint32_t size, std::uint32_t* got,
                             std::uint32_t) override {
        {
            std::unique_lock<std::mutex> hold(gateLock);
            // Set before the wait on the gate, so WaitInRead returns while the worker is still
            // held. It is not reset and therefore reports only the first read.
            inRead = true;
            gateChanged.notify_all();
            gateChanged.wait(hold, [&] { return gateOpen; });
        }
        FakeStream* s = reinterpret_cast<FakeStream*>(table);
        const size_t n = std::min<size_t>(size, s->text.size() - s->at);
        std::memcpy(buffer, s->text.data() + s->at, n);
        // The position is kept in the stream, so the next turn goes on where this one ended.
        s->at += n;
        *got = static_cast<std::uint32_t>(n);
        {
            std::lock_guard<std::mutex> hold(m_engine->m);
            m_engine->log.push_back(m_name + " " + std::to_string(n));
            m_engine->changed.notify_all();
        }
        // The failure is returned after the text has been handed over, so the queue must discard a
        // script it has already parsed.
        if (s->failWith) return s->failWith;
        // A text that ends exactly with the chunk is reported complete at once, with no empty read
        // after it.
        return s->at < s->text.size() ? 1001u : 1000u;
    }
    void Gate(bool open) {
        std::lock_guard<std::mutex> hold(gateLock);
        gateOpen = open;
        gateChanged.notify_all();
    }

    bool WaitInRead() {
        std::unique_lock<std::mutex> hold(gateLock);
        return gateChanged.wait_for(hold, std::chrono::seconds(30), [&] { return inRead; });
    }

    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool gateOpen = true;
    bool inRead = false;

private:
    FakeEngine* m_engine;
    std::string m_name;
};

class Queue : public ::testing::Test {
protected:
    FakeStream* Stream(const std::string& text) {
        auto s = std::make_unique<FakeStream>();
        // Release only counts and frees nothing. The stream stays readable, so a second release
        // shows up as a count of 2.
        s->table.Release = [](Sorn_IStreamIn1_1* t) { ++reinterpret_cast<FakeStream*>(t)->releases; };
        s->text = text;
        // The vector holds pointers, so the address given to the queue stays valid when more
        // streams are added.
        m_streams.push_back(std::move(s));
        return m_streams.back().get();
    }
    ScriptParser* Parser() {
        ScriptParser* p = ScriptParser::Create(2);
        const std::uint16_t space = 1;
        const ScriptTime time(0);
        Source* const source = reinterpret_cast<Source*>(&m_engine);  // only carried, never used here
        EXPECT_TRUE(p->Begin(&space, &time, &source));
        return p;
    }
    void Enqueue(FakeSource& source, FakeStream* stream) {
        m_queue->Enqueue(Parser(), &source, &stream->table);
    }
    // Call this after m_queue.reset(), when the worker has ended and no release can still be
    // outstanding.
    void ExpectEachReleasedOnce() {
        for (auto& s : m_streams) EXPECT_EQ(s->releases, 1) << s->text.substr(0, 40);
    }

    FakeEngine m_engine;
    std::vector<std::unique_ptr<FakeStream>> m_streams;
    // Declared last and so destroyed first: the worker ends before the streams and the engine that
    // it uses go away.
    std::unique_ptr<ParseWorkQueue> m_queue = std::make_unique<ParseWorkQueue>();
};

}  // namespace

TEST_F(Queue, LongScriptIsReadInTurnsWithAShortOneOfAnotherSourceBetween) {
    FakeSource a(&m_engine, "a"), b(&m_engine, "b");
    const std::string longText = Script("long", 40000);
    // With the gate closed, the worker is held in a's first read until b's script is queued. The
    // order of turns is then fixed, whichever source has the lower address.
    a.Gate(false);
    Enqueue(a, Stream(longText));
    ASSERT_TRUE(a.WaitInRead());
    Enqueue(b, Stream(Script("short")));
    a.Gate(true);
    ASSERT_TRUE(m_engine.WaitForInstalls(2));
    m_queue.reset();
    // The padding alone exceeds two chunks (32768 bytes), and with the markup the text stays below
    // three (49152), so the third read takes the rest.
    const size_t last = longText.size() - 2 * 16384;
    // a's turns are 16384, 16384 and the rest; b's short script comes between.
    const std::vector<std::string> expected = {"a 16384", "b " + std::to_string(Script("short").size()),
                                               "install short", "a 16384", "a " + std::to_string(last),
                                               "install long"};
    // After b's only script is finished, its queue is removed at the next search, so a gets its
    // last two turns in a row.
    EXPECT_EQ(m_engine.log, expected);
    ExpectEachReleasedOnce();
}

TEST_F(Queue, ScriptsOfOneSourceInstallInOrderAndFailuresAreDroppedWhole) {
    FakeSource a(&m_engine, "a");
    a.Gate(false);
    Enqueue(a, Stream(Script("one")));
    FakeStream* broken = Stream(Script("broken"));
    // A status that means neither complete nor more data: the script is dropped without an
    // install, and the next one of the same source still gets its turn.
    broken->failWith = 2008;
    Enqueue(a, broken);
    Enqueue(a, Stream("<sorn></sorn>"));  // parses to nothing: no install
    Enqueue(a, Stream(Script("two")));
    a.Gate(true);
    // Scripts of one source are handled in order, so once "two" is installed the two scripts
    // before it are already done with.
    ASSERT_TRUE(m_engine.WaitForInstalls(2));
    m_queue.reset();
    EXPECT_EQ(m_engine.installs, (std::vector<std::string>{"one", "two"}));
    ExpectEachReleasedOnce();
    // Every accepted request has been ended, including the one whose read failed.
    EXPECT_EQ(m_engine.inFlight, 0);
}

TEST_F(Queue, DroppedSourceInstallsNothingAndTheDropWaitsForTheWorker) {
    FakeSource a(&m_engine, "a");
    a.Gate(false);
    Enqueue(a, Stream(Script("first")));
    Enqueue(a, Stream(Script("second")));
    // The worker is on a's first script (blocked in its read) when the drop comes.
    ASSERT_TRUE(a.WaitInRead());
    std::atomic<bool> dropped{false};
    // DropSource blocks until the worker lets go, so it needs its own thread while this one opens
    // the gate.
    std::thread waiter([&] {
        m_queue->DropSource(&a);
        dropped = true;
    });
    while (!m_queue->DropWaiting()) std::this_thread::yield();
    // This cannot fail by chance: the gate is still closed, so the worker cannot have left the
    // read that the drop waits for.
    EXPECT_FALSE(dropped);  // the worker holds the source
    // The read now reports a complete script, but the waiting drop keeps it from being installed,
    // and "second" is released along with it.
    a.Gate(true);
    waiter.join();
    EXPECT_TRUE(dropped);
    m_queue.reset();
    EXPECT_TRUE(m_engine.installs.empty()) << ::testing::PrintToString(m_engine.installs);
    ExpectEachReleasedOnce();
}

TEST_F(Queue, AfterStopScriptsAreReleasedAtOnceAndStopIsIdempotent) {
    FakeSource a(&m_engine, "a");
    // Set before anything is queued, so the worker cannot get a request accepted. It keeps
    // retrying, and the entry is still there when Stop comes.
    m_engine.refuse = true;  // the engine stops: entries wait queued
    Enqueue(a, Stream(Script("waiting")));
    m_queue->Stop();
    EXPECT_EQ(m_streams[0]->releases, 1);  // released by the stop, before the library could go
    // The second call finds the worker already ended and returns without releasing anything again.
    m_queue->Stop();
    EXPECT_FALSE(m_queue->Running());
    FakeStream* late = Stream(Script("late"));
    Enqueue(a, late);
    // After a stop, Enqueue releases on the calling thread, so the count can be checked without
    // waiting.
    EXPECT_EQ(late->releases, 1);
    m_queue.reset();  // what was still queued goes with the queue
    ExpectEachReleasedOnce();
    EXPECT_TRUE(m_engine.installs.empty());
}
