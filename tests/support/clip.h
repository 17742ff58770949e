// The tests' clip: a context on a fixture clip (or on a file a test wrote), stopped and freed when
// it goes, with the calls the tests make on it most. White-box tests view its ring through
// RingProbe(clip.ctx) (ring_probe.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host_support/scoped_context.h"
#include "morvel.h"
#include "test_support.h"

namespace morvel_test {

class Clip : public morvel_host::ScopedContext {
public:
    // A clip made by tests/make_fixtures.sh, by its name; ctx is null when it does not open.
    explicit Clip(const std::string &fixture_name) : ScopedContext(fixture(fixture_name)) {}
    explicit Clip(const char *fixture_name) : Clip(std::string(fixture_name)) {}
    // Any other file, by its path.
    explicit Clip(const std::filesystem::path &path) : ScopedContext(path.string()) {}

    // start_decode, true when it started the decoding thread; started keeps the answer.
    bool start() {
        started = ctx && start_decode(ctx) == 0;
        return started;
    }

    // What query_info reports (all zero while ctx is null).
    ClipInfo info() const {
        ClipInfo i{};
        query_info(ctx, &i);
        return i;
    }

    // The picture for time_us at the clip's own size, tightly packed, into pixels (cleared
    // first); fill_pixel_buffer_at_time's answer.
    int fill(int64_t time_us, int64_t *out_pts) {
        const ClipInfo i = info();
        pixels.assign(static_cast<size_t>(4) * i.width * i.height, 0);
        return fill_pixel_buffer_at_time(ctx, time_us, pixels.data(), i.width, i.height,
                                         4 * i.width, out_pts);
    }
    // The same picture as a copy: empty when the fill returns 1.
    std::vector<uint8_t> picture(int64_t time_us, int64_t *out_pts) {
        if (fill(time_us, out_pts) != 0)
            pixels.clear();
        return pixels;
    }

    bool started = false;
    std::vector<uint8_t> pixels;
};

} // namespace morvel_test
