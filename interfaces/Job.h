// A unit of work for the connection manager's worker thread: every user
// callback runs as a job, outside the library's locks, inside a catch-all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace Sorn_Interfaces {

class InterfaceObject;

class Job {
public:
    explicit Job(InterfaceObject* object) : m_object(object) {}
    // A job deleted without having run gives up what it carries (a client, a
    // stream) in its destructor.
    virtual ~Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Runs on the worker with one use held on Object(); never when the object
    // is closed. Exceptions are swallowed by the worker.
    virtual void Run() = 0;

    InterfaceObject* Object() const { return m_object; }

private:
    InterfaceObject* m_object;
};

// A job made of two functions: `run` on the worker, or `drop` when the job is
// deleted without having run (object closed, queue stopped, post failed).
class FunctionJob final : public Job {
public:
    FunctionJob(InterfaceObject* object, std::function<void()> run, std::function<void()> drop = {})
        : Job(object), m_run(std::move(run)), m_drop(std::move(drop)) {}
    ~FunctionJob() override {
        if (!m_ran && m_drop) {
            try {
                m_drop();
            } catch (...) {
            }
        }
    }
    void Run() override {
        m_ran = true;
        m_run();
    }

private:
    std::function<void()> m_run;
    std::function<void()> m_drop;
    bool m_ran = false;
};

inline std::unique_ptr<Job> MakeJob(InterfaceObject* object, std::function<void()> run,
                                    std::function<void()> drop = {}) {
    return std::make_unique<FunctionJob>(object, std::move(run), std::move(drop));
}

}  // namespace Sorn_Interfaces
