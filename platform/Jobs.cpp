#include "platform/Jobs.h"

#include "platform/internal/ThreadState.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace Sorn_Sys {
namespace {

struct Job {
    unsigned id = 0;
    unsigned (*fn)(void*) = nullptr;
    void* arg = nullptr;
    int niceDelta = 0;
    pthread_t thread{};
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    bool detached = false;
    unsigned exitCode = 0;
};

struct JobMap {
    std::mutex lock;
    std::map<unsigned, std::shared_ptr<Job>> jobs;
};

JobMap& Jobs() {
    static JobMap* map = new JobMap;  // outlives every job, also at exit
    return *map;
}

// Thread priority steps as nice values (lower is more important).
int NiceDelta(ForkJob_Priority p) {
    switch (p) {
        case FJ_ABOVE_NORMAL: return -5;
        case FJ_BELOW_NORMAL: return 5;
        case FJ_HIGHEST: return -10;
        case FJ_IDLE: return 19;
        case FJ_LOWEST: return 10;
        case FJ_TIME_CRITICAL: return -20;
        case FJ_NORMAL:
        default: return 0;
    }
}

// A job's priority is relative to the process's, not to the thread that
// forked it: a new thread inherits its creator's nice value, so a job forked
// from a lowered (or raised) thread is set from the main thread's value.
int ProcessNice() {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    return nice == -1 && errno != 0 ? 0 : nice;
}

void ApplyPriority(int delta) {
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    int nice = ProcessNice() + delta;
    if (nice < -20) nice = -20;
    if (nice > 19) nice = 19;
    errno = 0;
    const int inherited = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (inherited == nice && errno == 0) return;
    // Best effort: without privileges a raise fails with EPERM/EACCES; the
    // job then keeps the priority it inherited.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}

// Marks the job ended only once its thread is past everything it runs, its
// thread-local clean-up included (that is where the locks the job still
// holds are given up). It is the first thread-local object of the job's
// thread, so it is destroyed last; a waiter that does not join the thread
// (a second waiter, or any waiter after KillJob) then never sees a job as
// ended while it still touches the caller's objects.
struct JobEnd {
    std::shared_ptr<Job> job;
    ~JobEnd() {
        if (!job) return;
        {
            std::lock_guard<std::mutex> l(job->m);
            job->finished = true;
        }
        job->cv.notify_all();
    }
};
thread_local JobEnd t_jobEnd;

void* RunJob(void* raw) {
    std::shared_ptr<Job> job(*static_cast<std::shared_ptr<Job>*>(raw));
    delete static_cast<std::shared_ptr<Job>*>(raw);
    t_jobEnd.job = job;
    internal::SetCurrentThreadId(job->id);
    ApplyPriority(job->niceDelta);
    const unsigned code = job->fn(job->arg);
    std::lock_guard<std::mutex> l(job->m);
    job->exitCode = code;
    return nullptr;
}

}  // namespace

unsigned ForkJob(unsigned (*fn)(void*), void* arg, ForkJob_Priority priority) {
    if (fn == nullptr) return 0;
    auto job = std::make_shared<Job>();
    job->id = internal::NextJobId();
    job->fn = fn;
    job->arg = arg;
    job->niceDelta = NiceDelta(priority);
    JobMap& map = Jobs();
    std::lock_guard<std::mutex> l(map.lock);
    auto* handoff = new std::shared_ptr<Job>(job);
    if (pthread_create(&job->thread, nullptr, &RunJob, handoff) != 0) {
        delete handoff;
        return 0;
    }
    map.jobs.emplace(job->id, job);
    return job->id;
}

WFJ_ReturnType WaitForForkedJob(unsigned job, unsigned ms) {
    JobMap& map = Jobs();
    std::shared_ptr<Job> j;
    {
        std::lock_guard<std::mutex> l(map.lock);
        auto it = map.jobs.find(job);
        if (it == map.jobs.end()) return WFJ_FINISHED;
        j = it->second;
    }
    {
        std::unique_lock<std::mutex> l(j->m);
        auto ended = [&] { return j->finished; };
        if (ms == 0xFFFFFFFFu) j->cv.wait(l, ended);
        else if (!j->cv.wait_for(l, std::chrono::milliseconds(ms), ended)) return WFJ_TIMEOUT;
    }
    // Only the waiter that takes the job out of the map joins its thread.
    bool join = false;
    {
        std::lock_guard<std::mutex> l(map.lock);
        auto it = map.jobs.find(job);
        if (it != map.jobs.end() && it->second == j) {
            map.jobs.erase(it);
            join = !j->detached;
        }
    }
    if (join) pthread_join(j->thread, nullptr);
    return WFJ_FINISHED;
}

bool KillJob(unsigned job) {
    JobMap& map = Jobs();
    std::lock_guard<std::mutex> l(map.lock);
    auto it = map.jobs.find(job);
    if (it == map.jobs.end()) return false;
    Job& j = *it->second;
    if (!j.detached) {
        pthread_detach(j.thread);
        j.detached = true;
    }
    return false;
}

unsigned GetCurrentJobid() { return internal::CurrentThreadId(); }

void Wait(unsigned ms) {
    if (ms == 0xFFFFFFFFu) {
        for (;;) pause();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace Sorn_Sys
