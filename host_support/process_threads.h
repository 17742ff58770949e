// How many threads the process has now, for tests and benchmarks that watch the library's threads
// come and go.
#pragma once

namespace morvel_host {

// Linux: the entries of /proc/self/task; Windows: a thread snapshot. -1 when they cannot be
// counted. A thread that was just joined may stay listed for a moment.
int process_threads();

} // namespace morvel_host
