#include "measure.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace bench {

#if defined(_WIN32)
// The Windows build measures the big pictures through the DLL under Wine: the same clocks from
// the performance counter and the process's times, and the process's affinity mask, which FFmpeg
// counts there. What rests on /proc has no figure (-1).
int64_t wall_ns() {
    static const int64_t rate = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return int64_t(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return int64_t(c.QuadPart / rate) * 1000000000 + int64_t(c.QuadPart % rate) * 1000000000 / rate;
}

int64_t cpu_ns() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto ticks = [](const FILETIME &t) {
        return int64_t((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) * 100; // 100 ns units
}

int64_t children_cpu_ns() { return 0; }

void sleep_ns(int64_t ns) { sleep_until_ns(wall_ns() + ns); }

// Sleep's millisecond steps until a millisecond before, then the last stretch by yielding.
void sleep_until_ns(int64_t deadline_ns) {
    for (int64_t left = deadline_ns - wall_ns(); left > 0; left = deadline_ns - wall_ns()) {
        if (left > 2000000)
            Sleep(DWORD(left / 1000000 - 1));
        else
            SwitchToThread();
    }
}

int usable_cores() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        return 1;
    int n = 0;
    for (; process; process &= process - 1)
        ++n;
    return std::max(1, n);
}

int64_t busy_ns_on_usable_cores() { return -1; }

int64_t status_kib(const char *) { return -1; }

#else

static int64_t read_clock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    // The seconds are widened before the multiplication, so the product is formed in 64 bits
    // whatever the width of time_t.
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t wall_ns() { return read_clock(CLOCK_MONOTONIC); }
int64_t cpu_ns() { return read_clock(CLOCK_PROCESS_CPUTIME_ID); }

int64_t children_cpu_ns() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    const auto ns = [](const timeval &tv) {
        return int64_t(tv.tv_sec) * 1000000000 + int64_t(tv.tv_usec) * 1000;
    };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

void sleep_ns(int64_t ns) { sleep_until_ns(wall_ns() + ns); }

void sleep_until_ns(int64_t deadline_ns) {
    timespec ts{};
    ts.tv_sec = deadline_ns / 1000000000;
    ts.tv_nsec = deadline_ns % 1000000000;
    // The deadline is absolute, so a sleep cut short by a signal resumes with the same ts and does
    // not drift. clock_nanosleep returns the error number itself and leaves errno alone.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

int64_t busy_ns_on_usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return -1;
    FILE *f = std::fopen("/proc/stat", "r");
    if (!f)
        return -1;
    const double ns_per_tick = 1e9 / double(sysconf(_SC_CLK_TCK));
    char line[512];
    double busy = 0;
    while (std::fgets(line, sizeof line, f)) {
        int cpu = -1;
        unsigned long long user, nice, system, idle, iowait, irq, softirq, steal;
        if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice,
                        &system, &idle, &iowait, &irq, &softirq, &steal) != 9)
            continue; // the "cpu " total line, or the lines after the cores
        // The range check must come before CPU_ISSET, whose set has a fixed size. Idle and iowait
        // are parsed to reach the later fields but left out of the sum.
        if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &set))
            busy += double(user + nice + system + irq + softirq + steal) * ns_per_tick;
    }
    std::fclose(f);
    return int64_t(busy);
}

int64_t status_kib(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    int64_t value = -1;
    const size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, len) == 0 && line[len] == ':') {
            value = std::strtoll(line + len + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}
#endif

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    // With 5 samples and p = 0.99, 0.99 * 4 = 3.96 rounds to index 4, the largest sample.
    size_t i = size_t(std::lround(p * double(v.size() - 1)));
    return v[std::min(i, v.size() - 1)];
}

double median(std::vector<double> v) {
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double min_of(const std::vector<double> &v) {
    return v.empty() ? NAN : *std::min_element(v.begin(), v.end());
}
double max_of(const std::vector<double> &v) {
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

std::string num(double x, int digits) {
    if (std::isnan(x))
        return "n/a";
    char buf[64];
    const double a = std::fabs(x);
    if (a >= 1000 || a == 0)
        std::snprintf(buf, sizeof buf, "%.0f", x);
    else {
        // For 12.345 and 3 digits, floor(log10) is 1, so one decimal is left: 12.3. For 0.05 it is
        // -2, giving four: 0.0500.
        int decimals = digits - 1 - int(std::floor(std::log10(a)));
        decimals = std::max(0, std::min(decimals, 6));
        std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    }
    return buf;
}

std::string spread(const std::vector<double> &v, int digits) {
    if (v.empty())
        return "n/a";
    if (v.size() == 1)
        return num(v[0], digits);
    return num(median(v), digits) + " (" + num(min_of(v), digits) + "-" + num(max_of(v), digits) +
           ")";
}

} // namespace bench
