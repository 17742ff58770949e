// A signed 128-bit integer for the few sums and products of 64-bit times that can leave 64 bits.
// 32-bit GCC (armhf, i686) and MSVC have no 128-bit integer type, so the value is kept as two
// 64-bit halves in two's complement. Header-only, so that tests of the exported calls can use it.
#pragma once

#include <cstdint>

namespace morvel {

class WideInt {
public:
    constexpr WideInt() = default;
    // Implicit on purpose: a 64-bit value widens as it would to a built-in wider type.
    constexpr WideInt(int64_t v) // NOLINT(google-explicit-constructor)
        : hi_(v < 0 ? ~uint64_t{0} : 0), lo_(static_cast<uint64_t>(v)) {}

    friend constexpr WideInt operator+(WideInt a, WideInt b) {
        const uint64_t lo = a.lo_ + b.lo_;
        return WideInt(a.hi_ + b.hi_ + (lo < a.lo_ ? 1 : 0), lo);
    }
    friend constexpr WideInt operator-(WideInt a) { return WideInt(~a.hi_, ~a.lo_) + WideInt(1); }
    friend constexpr WideInt operator-(WideInt a, WideInt b) { return a + -b; }
    WideInt &operator++() { return *this = *this + WideInt(1); }

    // The low 128 bits of the product, as a built-in type's wrapping multiply would give.
    friend constexpr WideInt operator*(WideInt a, WideInt b) {
        const WideInt low = multiply_64(a.lo_, b.lo_);
        return WideInt(low.hi_ + a.hi_ * b.lo_ + a.lo_ * b.hi_, low.lo_);
    }

    // Division truncates toward zero and the remainder takes the dividend's sign, as for
    // built-in integers. The divisor must not be zero.
    friend constexpr WideInt operator/(WideInt a, WideInt b) {
        WideInt quotient, remainder;
        divide(a, b, quotient, remainder);
        return quotient;
    }
    friend constexpr WideInt operator%(WideInt a, WideInt b) {
        WideInt quotient, remainder;
        divide(a, b, quotient, remainder);
        return remainder;
    }

    friend constexpr bool operator<(WideInt a, WideInt b) {
        return a.hi_ != b.hi_ ? static_cast<int64_t>(a.hi_) < static_cast<int64_t>(b.hi_)
                              : a.lo_ < b.lo_;
    }
    friend constexpr bool operator>(WideInt a, WideInt b) { return b < a; }
    friend constexpr bool operator<=(WideInt a, WideInt b) { return !(b < a); }
    friend constexpr bool operator>=(WideInt a, WideInt b) { return !(a < b); }
    friend constexpr bool operator==(WideInt a, WideInt b) {
        return a.hi_ == b.hi_ && a.lo_ == b.lo_;
    }
    friend constexpr bool operator!=(WideInt a, WideInt b) { return !(a == b); }

    constexpr bool negative() const { return static_cast<int64_t>(hi_) < 0; }
    // The low 64 bits, as a cast of a built-in wider type would keep them.
    constexpr uint64_t low_bits() const { return lo_; }
    constexpr uint64_t high_bits() const { return hi_; }

private:
    constexpr WideInt(uint64_t hi, uint64_t lo) : hi_(hi), lo_(lo) {}

    static constexpr WideInt multiply_64(uint64_t a, uint64_t b) {
        const uint64_t a_lo = a & 0xffffffffu, a_hi = a >> 32;
        const uint64_t b_lo = b & 0xffffffffu, b_hi = b >> 32;
        const uint64_t ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
        const uint64_t middle = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
        return WideInt(hh + (lh >> 32) + (hl >> 32) + (middle >> 32),
                       (middle << 32) | (ll & 0xffffffffu));
    }

    static constexpr WideInt magnitude(WideInt v) { return v.negative() ? -v : v; }

    static constexpr void divide(WideInt a, WideInt b, WideInt &quotient, WideInt &remainder) {
        // Unsigned shift-and-subtract on the magnitudes; the magnitude of the most negative
        // value is 2^127, which read unsigned is right.
        const WideInt n = magnitude(a), d = magnitude(b);
        WideInt q, r;
        for (int bit = 127; bit >= 0; --bit) {
            const uint64_t next = bit >= 64 ? (n.hi_ >> (bit - 64)) & 1 : (n.lo_ >> bit) & 1;
            r = WideInt((r.hi_ << 1) | (r.lo_ >> 63), (r.lo_ << 1) | next);
            if (r.hi_ != d.hi_ ? r.hi_ > d.hi_ : r.lo_ >= d.lo_) {
                r = r - d;
                if (bit >= 64)
                    q.hi_ |= uint64_t{1} << (bit - 64);
                else
                    q.lo_ |= uint64_t{1} << bit;
            }
        }
        quotient = a.negative() != b.negative() ? -q : q;
        remainder = a.negative() ? -r : r;
    }

    uint64_t hi_ = 0;
    uint64_t lo_ = 0;
};

} // namespace morvel
