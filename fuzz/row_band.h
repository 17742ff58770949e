// A host pixel buffer whose rows lie anywhere in a large reserved mapping that is inaccessible but
// for the pages holding the rows: a stride of gigabytes costs a few pages, a write into any other
// page faults, and the bytes of the rows' pages outside the rows hold guard bytes that are checked.
#pragma once

#include <cstdint>
#include <vector>

namespace morvel_fuzz {

class RowBand {
public:
    // Where the rows lie: the highest row ends at a page end (a byte after it faults), the lowest
    // starts at a page start (a byte before it faults), or anywhere.
    enum Place : uint64_t { kEndsAtPage = 0, kStartsAtPage = 1, kAnywhere = 2 };

    // Address space reserved once: 128 GiB, room for 64 rows 2 GiB apart; in a 32-bit process,
    // whose whole space is 4 GiB, 512 MiB (strides are then cut to what fits, as anywhere).
    static constexpr uint64_t kReserveBytes =
        sizeof(void *) >= 8 ? uint64_t{1} << 37 : uint64_t{1} << 29;

    RowBand();
    ~RowBand();
    RowBand(const RowBand &) = delete;
    RowBand &operator=(const RowBand &) = delete;

    // Makes the pages of height rows of row_bytes, stride apart, accessible and fills them with
    // guard bytes. Returns the address of row 0 (the highest row for a negative stride), or null
    // when the rows do not fit in the reservation or no row was asked for. The same layout as the
    // one open is reused (its rows filled with guard bytes again); another one closes it first.
    uint8_t *lay_out(int32_t row_bytes, int32_t height, int32_t stride, uint64_t place);
    // Traps, naming the byte, when a byte of the open layout's pages outside its rows was written.
    void check() const;
    // Makes the open layout's pages inaccessible again, and gives back the memory of rows far
    // apart.
    void close();

private:
    struct Range {
        uint8_t *begin, *end;
    };
    uint8_t *base_ = nullptr;
    std::vector<Range> ranges_;
    uint8_t *lowest_ = nullptr; // lowest row's start
    int64_t pitch_ = 0;         // |stride|
    int32_t row_bytes_ = 0, height_ = 0;
    int32_t stride_ = 0;
    uint64_t place_ = 0;
};

} // namespace morvel_fuzz
