// The 128-bit integer the time arithmetic uses where a compiler has no built-in one: its results
// at the extremes of the 64-bit values it is fed, checked against values worked out by hand.
#include "platform/wide_int.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>

namespace {

using morvel::WideInt;

struct Halves {
    uint64_t hi, lo;
};

void expect_halves(WideInt v, Halves h, const char *what) {
    EXPECT_EQ(v.high_bits(), h.hi) << what;
    EXPECT_EQ(v.low_bits(), h.lo) << what;
}

constexpr uint64_t kAllOnes = ~uint64_t{0};

TEST(WideInt, SumsAndProductsOfTheInt64ExtremesAreExact) {
    const WideInt max = INT64_MAX, min = INT64_MIN;
    expect_halves(max + max, {0, kAllOnes - 1}, "MAX + MAX = 2^64 - 2");
    expect_halves(min + min, {kAllOnes, 0}, "MIN + MIN = -2^64");
    expect_halves(min - max, {kAllOnes, 1}, "MIN - MAX = -2^64 + 1");
    expect_halves(max - min, {0, kAllOnes}, "MAX - MIN = 2^64 - 1");
    expect_halves(-min, {0, uint64_t{1} << 63}, "-MIN = 2^63");
    expect_halves(min * min, {uint64_t{1} << 62, 0}, "MIN * MIN = 2^126");
    expect_halves(max * max, {(uint64_t{1} << 62) - 1, 1}, "MAX * MAX = 2^126 - 2^64 + 1");
    expect_halves(min * max, {kAllOnes << 62, uint64_t{1} << 63}, "MIN * MAX = -2^126 + 2^63");
    expect_halves(WideInt(-1) * 1, {kAllOnes, kAllOnes}, "-1 * 1");
    expect_halves(WideInt(1'000'000) * INT64_MIN, {kAllOnes - 499'999, 0}, "10^6 * MIN");
}

TEST(WideInt, DivisionTruncatesTowardZeroAndTheRemainderKeepsTheDividendsSign) {
    struct Row {
        int64_t a, b, quotient, remainder;
    };
    const Row rows[] = {
        {7, 2, 3, 1},
        {-7, 2, -3, -1},
        {7, -2, -3, 1},
        {-7, -2, 3, -1},
        {-999, 1000, 0, -999},
        {INT64_MIN, 1, INT64_MIN, 0},
        {INT64_MIN, INT64_MAX, -1, -1},
        {INT64_MAX, INT64_MIN, 0, INT64_MAX},
        {INT64_MIN, 10, INT64_MIN / 10, INT64_MIN % 10},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(static_cast<int64_t>((WideInt(r.a) / r.b).low_bits()), r.quotient)
            << r.a << " / " << r.b;
        EXPECT_EQ(static_cast<int64_t>((WideInt(r.a) % r.b).low_bits()), r.remainder)
            << r.a << " % " << r.b;
    }
    // Beyond 64 bits: 2^126 / MIN = -2^63, and -MIN / -1 = 2^63, which a 64-bit division traps on.
    const WideInt min = INT64_MIN;
    EXPECT_EQ(min * min / min, min);
    expect_halves(min / -1, {0, uint64_t{1} << 63}, "MIN / -1 = 2^63");
    // A stopwatch difference of 2^64 - 1 ticks at 1 tick a second, in microseconds and back.
    const WideInt micros = (WideInt(INT64_MAX) - INT64_MIN) * 1'000'000 / 1;
    EXPECT_EQ(micros / 1'000'000, WideInt(INT64_MAX) - INT64_MIN);
    EXPECT_EQ(micros % 1000, WideInt(0));
}

TEST(WideInt, OrderFollowsTheSignedValue) {
    const WideInt values[] = {WideInt(INT64_MIN) * INT64_MAX,
                              WideInt(INT64_MIN) - 1,
                              WideInt(INT64_MIN),
                              WideInt(-1),
                              WideInt(0),
                              WideInt(1),
                              WideInt(INT64_MAX),
                              WideInt(INT64_MAX) + 1,
                              WideInt(INT64_MAX) * INT64_MAX};
    const int n = sizeof values / sizeof values[0];
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            EXPECT_EQ(values[i] < values[j], i < j) << i << " < " << j;
            EXPECT_EQ(values[i] == values[j], i == j) << i << " == " << j;
            EXPECT_EQ(values[i] >= values[j], i >= j) << i << " >= " << j;
        }
}

// Any product of two 64-bit values, divided by one of them, gives the other back with no
// remainder; and adding a smaller remainder first leaves the quotient unchanged.
TEST(WideInt, ProductsDivideBackExactly) {
    std::mt19937_64 random(2026);
    for (int i = 0; i < 20000; ++i) {
        const int64_t a = static_cast<int64_t>(random()) >> (random() % 64);
        int64_t b = static_cast<int64_t>(random()) >> (random() % 64);
        if (b == 0)
            b = 1;
        const WideInt product = WideInt(a) * b;
        ASSERT_EQ(product / b, WideInt(a)) << a << " * " << b;
        ASSERT_EQ(product % b, WideInt(0)) << a << " * " << b;
        // Less than |b| more, away from zero, still truncates back to a.
        const int64_t more = b > 0 ? (b - 1) / 2 : -((b + 1) / 2);
        const WideInt nudged = product.negative() ? product - more : product + more;
        ASSERT_EQ(nudged / b, WideInt(a)) << a << " * " << b << " nudged";
    }
}

} // namespace
