// Clocks, process figures and the statistics of rounds, shared by every part of the benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Monotonic wall clock and the CPU time of the whole process (all threads), in nanoseconds.
int64_t wall_ns();
int64_t cpu_ns();
// CPU time of the child processes that have ended and been waited for.
int64_t children_cpu_ns();
void sleep_ns(int64_t ns);
// Sleeps until the monotonic clock reads deadline_ns.
void sleep_until_ns(int64_t deadline_ns);

// The cores this process may run on (its affinity mask, so `taskset` counts), at least 1.
int usable_cores();

// CPU time that every process together has spent on the cores this process may run on, in
// nanoseconds since boot (/proc/stat); with cpu_ns() it tells how much other work ran beside a
// measurement. -1 when it cannot be read.
int64_t busy_ns_on_usable_cores();

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
int64_t status_kib(const char *field);

double median(std::vector<double> v);
double percentile(std::vector<double> v, double p); // p in [0, 1], nearest rank
double min_of(const std::vector<double> &v);
double max_of(const std::vector<double> &v);

// "m (lo-hi)": the median of the rounds and their range, with `digits` significant digits;
// "n/a" when there are no samples.
std::string spread(const std::vector<double> &v, int digits = 3);
std::string num(double x, int digits = 3);

} // namespace bench
