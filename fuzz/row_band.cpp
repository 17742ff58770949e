// The reserved mapping behind the fuzz targets' pixel buffers.
#include "row_band.h"

#include "fuzz_choices.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace morvel_fuzz {

namespace {

constexpr uint8_t kGuard = 0xA5;
constexpr int kMapFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
constexpr size_t kKeptBytes = 8 << 20; // a compact block up to this size keeps its memory

uintptr_t page_size() {
    static const uintptr_t size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return size;
}
uint8_t *page_down(uint8_t *p) {
    return reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(p) & ~(page_size() - 1));
}
uint8_t *page_up(uint8_t *p) { return page_down(p + page_size() - 1); }

// The first byte in [begin, end) that is not a guard byte, or null.
const uint8_t *written_byte(const uint8_t *begin, const uint8_t *end) {
    for (const uint8_t *p = begin; p < end; ++p)
        if (*p != kGuard)
            return p;
    return nullptr;
}

} // namespace

RowBand::RowBand() {
    void *p = mmap(nullptr, static_cast<size_t>(kReserveBytes), PROT_NONE, kMapFlags, -1, 0);
    if (p == MAP_FAILED)
        std::fprintf(stderr, "RowBand: cannot reserve %llu bytes; far strides are skipped\n",
                     static_cast<unsigned long long>(kReserveBytes));
    else
        base_ = static_cast<uint8_t *>(p);
}

RowBand::~RowBand() {
    close();
    if (base_)
        munmap(base_, static_cast<size_t>(kReserveBytes));
}

uint8_t *RowBand::lay_out(int32_t row_bytes, int32_t height, int32_t stride, uint64_t place) {
    const int64_t pitch = stride < 0 ? -int64_t{stride} : stride;
    if (!ranges_.empty() && row_bytes == row_bytes_ && height == height_ && stride == stride_ &&
        place == place_) {
        for (int32_t i = 0; i < height; ++i)
            std::memset(lowest_ + i * pitch, kGuard, row_bytes);
        return stride < 0 ? lowest_ + (height - 1) * pitch : lowest_;
    }
    close();
    if (!base_ || row_bytes <= 0 || height <= 0 || pitch < row_bytes)
        return nullptr;
    const uint64_t span = static_cast<uint64_t>(pitch) * (height - 1) + row_bytes;
    const uint64_t room = kReserveBytes - 2 * page_size(); // a page kept free at either end
    // Rows 2 GiB apart in all are a known failure while it is being mended.
    if (span > room || (span >= (uint64_t{1} << 31) && skipped("far_rows")))
        return nullptr;
    // Fixed places, so that the pages of compact rows are the same from one input to the next
    // and stay populated: a fresh page costs a fault, far more than the conversion.
    uint8_t *const first = base_ + page_size();
    const uint64_t slack = room - span;
    switch (place % 3) {
    case kEndsAtPage:
        lowest_ = first + slack;
        break;
    case kStartsAtPage:
        lowest_ = first;
        break;
    default: // a quarter of the way in, at any byte of a page
        lowest_ = first + slack / 4 - (slack / 4) % page_size() + (place >> 8) % page_size();
        if (lowest_ > first + slack)
            lowest_ = first + slack;
        break;
    }
    pitch_ = pitch;
    row_bytes_ = row_bytes;
    height_ = height;
    stride_ = stride;
    place_ = place;
    ranges_.clear();
    for (int32_t i = 0; i < height; ++i) {
        uint8_t *begin = page_down(lowest_ + i * pitch);
        uint8_t *end = page_up(lowest_ + i * pitch + row_bytes);
        if (!ranges_.empty() && begin <= ranges_.back().end)
            ranges_.back().end = end;
        else
            ranges_.push_back({begin, end});
    }
    for (const Range &r : ranges_) {
        if (mprotect(r.begin, r.end - r.begin, PROT_READ | PROT_WRITE) != 0) {
            std::perror("RowBand: mprotect");
            __builtin_trap();
        }
        std::memset(r.begin, kGuard, r.end - r.begin);
    }
    return stride < 0 ? lowest_ + (height - 1) * pitch : lowest_;
}

void RowBand::check() const {
    int32_t row = 0; // rows in address order
    for (const Range &r : ranges_) {
        const uint8_t *cursor = r.begin;
        const uint8_t *written = nullptr;
        for (; row < height_ && lowest_ + row * pitch_ < r.end && !written; ++row) {
            written = written_byte(cursor, lowest_ + row * pitch_);
            cursor = lowest_ + row * pitch_ + row_bytes_;
        }
        if (!written)
            written = written_byte(cursor, r.end);
        if (written) {
            const int64_t offset = written - lowest_;
            std::fprintf(stderr,
                         "byte %lld from the lowest row written outside the rows "
                         "(%d rows of %d bytes, %lld apart)\n",
                         static_cast<long long>(offset), height_, row_bytes_,
                         static_cast<long long>(pitch_));
            __builtin_trap();
        }
    }
}

void RowBand::close() {
    if (ranges_.empty())
        return;
    // One compact block keeps its memory and only becomes inaccessible again; rows far apart lie
    // on pages that may never be used again, which one fresh inaccessible mapping over all of
    // them gives back.
    uint8_t *const begin = ranges_.front().begin;
    const size_t length = ranges_.back().end - begin;
    const bool closed = length <= kKeptBytes ? mprotect(begin, length, PROT_NONE) == 0
                                             : mmap(begin, length, PROT_NONE, kMapFlags | MAP_FIXED,
                                                    -1, 0) != MAP_FAILED;
    if (!closed) {
        std::perror("RowBand: closing pages");
        __builtin_trap();
    }
    ranges_.clear();
}

} // namespace morvel_fuzz
