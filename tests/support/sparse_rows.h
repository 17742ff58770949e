// A host picture whose rows lie far apart in a large reserved address range, as a band of a big
// texture atlas or mapped surface does: only the pages that hold the rows can be touched, so a
// stride of gigabytes costs a few pages a row, and a write anywhere else faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvel_test {

class SparseRows {
public:
    // height rows of 4 * width bytes, row r at first_row() + r * stride (a negative stride puts
    // row 0 at the top of the range). The rest of each row's pages holds kMargin bytes.
    SparseRows(int32_t width, int32_t height, int32_t stride);
    ~SparseRows();
    SparseRows(const SparseRows &) = delete;
    SparseRows &operator=(const SparseRows &) = delete;

    static constexpr uint8_t kMargin = 0xC3;

    bool ok() const { return first_row_ != nullptr; } // false when the range could not be had
    uint8_t *first_row() const { return first_row_; }
    // The bytes from the first row in memory to the end of the last.
    uint64_t span() const { return span_; }
    const uint8_t *row(int32_t r) const { return first_row_ + static_cast<ptrdiff_t>(r) * stride_; }
    // Rows whose pages were written outside the row's own bytes.
    std::vector<int32_t> rows_with_written_margins() const;

private:
    // The usable pages around row r.
    uint8_t *pages_begin(int32_t r) const;
    uint8_t *pages_end(int32_t r) const;

    int32_t width_, height_, stride_;
    size_t page_ = 0, reserved_ = 0;
    uint64_t span_ = 0;
    void *range_ = nullptr;
    uint8_t *first_row_ = nullptr;
};

} // namespace morvel_test
