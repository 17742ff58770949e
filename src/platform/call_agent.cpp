// The file's own thread and the caller's bounded wait for it, the same on every platform.
#include "platform/call_agent.h"

#include <chrono>

#include "platform/own_thread.h"

namespace morvel::platform {

namespace {

// How long one wait for a call lasts before the interrupt is asked again.
constexpr int kPollSliceMs = 10;

void *run_agent(void *arg) {
    CallAgent *agent = static_cast<CallAgent *>(arg);
    std::unique_lock<std::mutex> lock(agent->mutex);
    for (;;) {
        agent->posted.wait(lock, [agent] { return agent->call != 0 || agent->abandoned; });
        if (agent->call == 0)
            break; // abandoned between calls
        const int call = agent->call;
        agent->ops.perform(agent, call, lock);
        agent->call = 0;
        agent->finished = true;
        agent->done.notify_all();
        if (agent->abandoned || call == agent->ops.ending_call)
            break;
    }
    if (agent->abandoned) {
        // The caller has gone: what is left is the thread's alone, and so is the agent.
        lock.unlock();
        agent->ops.release_left(agent);
        agent->ops.destroy(agent);
    }
    return nullptr; // else closed: the caller joins the thread and frees the agent
}

// Leaves the agent, whose call has not returned, on its own.
void abandon(CallAgent *agent, std::unique_lock<std::mutex> &lock) {
    keep_library_loaded();
    const pthread_t thread = agent->thread;
    agent->abandoned = true;
    agent->posted.notify_one();
    lock.unlock();
    pthread_detach(thread);
}

} // namespace

bool call_agent_start(CallAgent *agent) {
    return start_own_thread(&agent->thread, run_agent, agent, false);
}

bool call_agent_wait(CallAgent *agent, int call, std::unique_lock<std::mutex> &lock,
                     int64_t bound_us, ReadInterrupted interrupted, void *opaque) {
    agent->call = call;
    agent->finished = false;
    agent->posted.notify_one();
    const int64_t deadline_us = bound_us < 0 ? INT64_MAX : monotonic_us() + bound_us;
    while (!agent->finished) {
        lock.unlock();
        const bool stop = (interrupted && interrupted(opaque)) || monotonic_us() >= deadline_us;
        lock.lock();
        if (agent->finished)
            break;
        if (stop) {
            abandon(agent, lock);
            return false;
        }
        agent->done.wait_for(lock, std::chrono::milliseconds(kPollSliceMs));
    }
    return true;
}

void call_agent_join(CallAgent *agent) {
    pthread_join(agent->thread, nullptr);
    agent->ops.destroy(agent);
}

} // namespace morvel::platform
