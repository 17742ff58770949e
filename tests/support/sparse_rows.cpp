#include "sparse_rows.h"

#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace morvel_test {

namespace {

uint8_t *round_down(uint8_t *p, size_t page) {
    return reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(p) / page * page);
}

} // namespace

SparseRows::SparseRows(int32_t width, int32_t height, int32_t stride)
    : width_(width), height_(height), stride_(stride) {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
#else
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
    const size_t row_bytes = static_cast<size_t>(4) * static_cast<size_t>(width);
    const size_t step = static_cast<size_t>(std::llabs(int64_t{stride}));
    // Rows that shared a page would hide each other's margins.
    if (width <= 0 || height <= 0 || step < row_bytes + 2 * page_)
        return;
    // In 64 bits: rows gigabytes apart may span more than a 32-bit process can address.
    span_ = uint64_t{step} * static_cast<uint64_t>(height - 1) + row_bytes;
    if (span_ / page_ + 3 > SIZE_MAX / page_)
        return;
    reserved_ = static_cast<size_t>(span_ / page_ + 3) * page_;
#if defined(_WIN32)
    range_ = VirtualAlloc(nullptr, reserved_, MEM_RESERVE, PAGE_NOACCESS);
#else
    range_ =
        mmap(nullptr, reserved_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range_ == MAP_FAILED)
        range_ = nullptr;
#endif
    if (!range_)
        return;
    uint8_t *top = static_cast<uint8_t *>(range_) + page_;
    uint8_t *first = stride < 0 ? top + step * static_cast<size_t>(height - 1) : top;
    first_row_ = first;
    for (int32_t r = 0; r < height; ++r) {
        uint8_t *begin = pages_begin(r);
        const size_t size = static_cast<size_t>(pages_end(r) - begin);
#if defined(_WIN32)
        const bool usable = VirtualAlloc(begin, size, MEM_COMMIT, PAGE_READWRITE) != nullptr;
#else
        const bool usable = mprotect(begin, size, PROT_READ | PROT_WRITE) == 0;
#endif
        if (!usable) {
            first_row_ = nullptr;
            return;
        }
        std::memset(begin, kMargin, size);
    }
}

SparseRows::~SparseRows() {
    if (!range_)
        return;
#if defined(_WIN32)
    VirtualFree(range_, 0, MEM_RELEASE);
#else
    munmap(range_, reserved_);
#endif
}

uint8_t *SparseRows::pages_begin(int32_t r) const {
    return round_down(const_cast<uint8_t *>(row(r)), page_);
}

uint8_t *SparseRows::pages_end(int32_t r) const {
    return round_down(const_cast<uint8_t *>(row(r)) + 4 * static_cast<size_t>(width_) + page_ - 1,
                      page_);
}

std::vector<int32_t> SparseRows::rows_with_written_margins() const {
    std::vector<int32_t> written;
    const size_t row_bytes = 4 * static_cast<size_t>(width_);
    for (int32_t r = 0; r < height_; ++r) {
        const uint8_t *row_end = row(r) + row_bytes;
        bool intact = true;
        for (const uint8_t *p = pages_begin(r); p < row(r) && intact; ++p)
            intact = *p == kMargin;
        for (const uint8_t *p = row_end; p < pages_end(r) && intact; ++p)
            intact = *p == kMargin;
        if (!intact)
            written.push_back(r);
    }
    return written;
}

} // namespace morvel_test
