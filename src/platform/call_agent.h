// A thread of a file's own that makes the calls which a share that hangs may keep (open, read,
// seek, size, close), so that the caller waits for each only within a bound. A call that does
// not return in time leaves the agent on its own: it keeps what it holds (the file and a buffer
// of its own), releases it once the call returns, and ends, touching nothing else and logging
// nothing; the library stays loaded from then on. The calls themselves are the platform's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <pthread.h>

#include "platform/platform.h"

namespace morvel::platform {

// How long an open (with what it asks of the file) may take before the file counts as hung: as
// long as a FIFO's writer is given for its first bytes.
constexpr int64_t kOpenBound_us = 3'000'000;
// A close, a seek or a size returns at once but on a share that hangs.
constexpr int64_t kCloseBound_us = 100'000;
constexpr int64_t kSeekBound_us = 1'000'000;

struct CallAgent;

// What the platform's agent does; plain functions rather than virtual ones, so that nothing needs
// the object's dynamic type (a sanitizer's check of it opens a pipe, which a full descriptor
// table refuses).
struct CallAgentOps {
    // Makes the posted call (a number of the platform's own, never 0): entered and left with lock
    // held, which it releases while the call runs.
    void (*perform)(CallAgent *agent, int which, std::unique_lock<std::mutex> &lock);
    // The call that ends the agent (the close).
    int ending_call;
    // The caller has gone: releases what the agent still holds, without the lock.
    void (*release_left)(CallAgent *agent);
    // Frees the platform's agent.
    void (*destroy)(CallAgent *agent);
};

struct CallAgent {
    explicit CallAgent(const CallAgentOps &agent_ops) : ops(agent_ops) {}
    const CallAgentOps &ops;
    std::mutex mutex;               // guards every field of the platform's agent
    std::condition_variable posted; // a call, or the caller left
    std::condition_variable done;   // the call returned
    int call = 0;
    bool finished = false;
    bool abandoned = false; // all is the thread's now, to release and end
    pthread_t thread{};
};

// Starts the agent's thread. False when no thread can be had (the agent is then still the
// caller's to delete).
bool call_agent_start(CallAgent *agent);

// Posts the call, lock holding the agent's mutex, and waits until it returns, bound_us passes
// (negative: no bound) or interrupted says so. True when it returned; false when the agent was
// left with it: the lock is then released and the agent is no longer the caller's to touch.
bool call_agent_wait(CallAgent *agent, int call, std::unique_lock<std::mutex> &lock,
                     int64_t bound_us, ReadInterrupted interrupted, void *opaque);

// After the call that ends the agent returned, the lock released: joins its thread and frees it.
void call_agent_join(CallAgent *agent);

} // namespace morvel::platform
