// A movie: a prepared script played on an engine connection of its own,
// whose engine clock is kept in step with the caller's playback time.
#include "hostsdk/Vorlane.h"
#include "plugin/internal/KdmLibrary.h"

#include <cmath>
#include <cstdlib>

namespace Sorn_Plugin {

namespace {

// Plays a prepared script on a separate engine client and corrects that client's clock when
// playback drifts from it. CreateMovie connects the client, builds the movie on the manager's
// heap, lets Start suspend it and send the script, and hands out a function table whose entries
// find their object through Holder. Update first compares clock and playback against a stored
// reference and asks the engine only when they disagree. Release destroys the movie, which sends
// the end script while the client is still there.
constexpr std::uint32_t kCallTimeoutMs = 5000;
constexpr std::uint32_t kScriptTimeoutMs = 10000;
constexpr std::uint32_t kGetTimeTimeoutMs = 25;
constexpr std::uint32_t kSetTimeTimeoutMs = 100;
constexpr double kInStepSeconds = 0.2;
// The same 0.2 s as above in the engine's unit; change the two together, as Update tests both in
// turn.
constexpr std::int64_t kInStepMs = 200;
constexpr std::uint64_t kCounterFrequency = 1'000'000'000;  // the counter counts nanoseconds
constexpr double kMaxPlaybackMs = 4611686018427387904.0;     // 2^62

// A playback time as the caller gives it, clamped to [0, 2^62) ms: a
// negative, NaN or huge time has no millisecond value.
float ClampPlayback(float nowSeconds) {
    // Negated on purpose: any comparison with NaN is false, so NaN takes this return as well.
    if (!(nowSeconds > 0.0f)) return 0.0f;
    const float max = static_cast<float>(kMaxPlaybackMs / 1000.0);
    return nowSeconds < max ? nowSeconds : max;
}

std::uint64_t PlaybackMs(float nowSeconds) {
    const double ms = static_cast<double>(nowSeconds) * 1000.0;
    // The clamped float can still reach 2^62 once multiplied, so the largest result is pinned to
    // 4611686018427387903.
    if (ms >= kMaxPlaybackMs) return (std::uint64_t{1} << 62) - 1;
    return static_cast<std::uint64_t>(ms);
}

// A movie keeps its own copy of the manager's allocator pair and its own
// engine client, never the manager: a movie released after its manager (which
// callers are told not to do) still frees its copies through the pair alone.
class kdm_Movie {
public:
    kdm_Movie(const KdmHeap& heap, std::unique_ptr<EngineClient> client) : heap_(heap), client_(std::move(client)) {
        holder_.self = this;
        Ikdm_Movie& t = holder_.table;
        t.SetFrozen = [](Ikdm_Movie* m, bool on) { From(m)->SetFrozen(on); };
        t.IsFrozen = [](Ikdm_Movie* m, char* out) {
            if (out) *out = From(m)->frozen_;
        };
        t.SetSuspended = [](Ikdm_Movie* m, bool on) { From(m)->SetSuspended(on); };
        t.IsSuspended = [](Ikdm_Movie* m, char* out) {
            if (out) *out = From(m)->suspended_;
        };
        t.Update = [](Ikdm_Movie* m, float now) { From(m)->Update(now); };
        t.Release = [](Ikdm_Movie* m) {
            kdm_Movie* self = From(m);
            const KdmHeap heap = self->heap_;  // the block that holds it goes
            heap.Destroy(self);
        };
    }

    ~kdm_Movie() {
        // endLength_ is set only after both copies succeed, so a movie whose Start failed sends no
        // end script. client_ is destroyed after this body, so it can still send here.
        if (end_ && endLength_) client_->SendScript(end_, endLength_, 0, false, kScriptTimeoutMs);
        heap_.Free(start_);
        heap_.Free(end_);
    }

    kdm_Movie(const kdm_Movie&) = delete;
    kdm_Movie& operator=(const kdm_Movie&) = delete;

    // Valid only while table is the first member of Holder, so that both share one address.
    static kdm_Movie* From(Ikdm_Movie* table) { return reinterpret_cast<Holder*>(table)->self; }
    Ikdm_Movie* Table() { return &holder_.table; }

    // The result tells only whether the texts could be copied; the answers of the engine calls are
    // not looked at.
    bool Start(const void* start, std::uint32_t startLength, const void* end, std::uint32_t endLength) {
        client_->Suspend(kCallTimeoutMs);
        suspended_ = true;
        // Counter and position form one reference: at this tick, playback stood at 0.
        referenceCounter_ = Orb_MonotonicNs();
        referencePosition_ = 0.0f;
        start_ = heap_.CopyText(static_cast<const char*>(start), startLength);
        end_ = heap_.CopyText(static_cast<const char*>(end), endLength);
        if (!start_ || !end_) return false;
        startLength_ = startLength;
        endLength_ = endLength;
        client_->SetTime(0, kSetTimeTimeoutMs);
        client_->SendScript(start_, startLength_, 0, true, kScriptTimeoutMs);
        return true;
    }

private:
    // The flag changes whatever the engine answers, so a repeated call is not a retry.
    void SetFrozen(bool on) {
        if (on && !frozen_) {
            client_->Freeze(kCallTimeoutMs);
            frozen_ = true;
        } else if (!on && frozen_) {
            client_->Unfreeze(kCallTimeoutMs);
            frozen_ = false;
        }
    }

    void SetSuspended(bool on) {
        if (on && !suspended_) {
            client_->Suspend(kCallTimeoutMs);
            suspended_ = true;
        } else if (!on && suspended_) {
            client_->Resume(kCallTimeoutMs);
            suspended_ = false;
        }
    }

    void Update(float now) {
        now = ClampPlayback(now);
        const std::uint64_t counter = Orb_MonotonicNs();
        const double elapsed = static_cast<double>(counter - referenceCounter_) / static_cast<double>(kCounterFrequency);
        const double playback = static_cast<double>(now) - static_cast<double>(referencePosition_);
        // Ends most of the work without a call to the engine: 1 s elapsed against 1.1 s played is
        // 0.1 s apart.
        if (std::fabs(elapsed - playback) <= kInStepSeconds) return;
        std::uint64_t engineMs = 0;
        // A failed read leaves the reference alone, so the next Update measures the same drift
        // again.
        if (client_->GetTime(&engineMs, kGetTimeTimeoutMs) != kStatusOk) return;
        const std::uint64_t target = PlaybackMs(now);
        // Both are unsigned, so the smaller is taken from the larger: 7000 against 2000 gives 5000
        // either way round.
        const std::uint64_t gap = target > engineMs ? target - engineMs : engineMs - target;
        if (gap <= static_cast<std::uint64_t>(kInStepMs)) return;
        if (client_->SetTime(target, kSetTimeTimeoutMs) == kStatusOk) {
            // Both halves move together, and only once the engine took the time; otherwise later
            // drift would be measured from a point it never reached.
            referencePosition_ = now;
            referenceCounter_ = counter;
        }
    }

    struct Holder {
        Ikdm_Movie table;
        kdm_Movie* self;
    } holder_;
    KdmHeap heap_;
    std::unique_ptr<EngineClient> client_;
    bool suspended_ = false;
    bool frozen_ = false;
    std::uint64_t referenceCounter_ = 0;
    float referencePosition_ = 0.0f;
    char* start_ = nullptr;
    char* end_ = nullptr;
    std::uint32_t startLength_ = 0;
    std::uint32_t endLength_ = 0;
};

}  // namespace

int kdm_Manager::CreateMovie(const void* start, std::uint32_t startLength, const void* end, std::uint32_t endLength,
                             Ikdm_Movie** out) {
    // Comes before the argument checks, so a manager that could not connect answers with its own
    // status even for bad arguments.
    const int status = Status();
    if (status != KDM_OK) return status;
    if (!start || !startLength || !end || !endLength || !out) return KDM_BAD_ARGUMENT;
    *out = nullptr;
    std::unique_ptr<EngineClient> client;
    if (engineList_->ConnectEngine(0, 0, &client, kCallTimeoutMs) != kStatusOk || !client) return KDM_SEND_FAILED;
    kdm_Movie* movie = heap_.Make<kdm_Movie>(heap_, std::move(client));
    if (!movie) return KDM_NO_MEMORY;
    if (!movie->Start(start, startLength, end, endLength)) {
        // Also drops the connection, as the movie owns the client by now.
        heap_.Destroy(movie);
        return KDM_NO_MEMORY;
    }
    *out = movie->Table();
    return KDM_OK;
}

}  // namespace Sorn_Plugin
