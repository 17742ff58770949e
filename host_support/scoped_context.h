// A context that is stopped and freed however the scope that holds it ends.
#pragma once

#include <cstdint>
#include <string>

#include "morvel.h"

namespace morvel_host {

class ScopedContext {
public:
    // Opens the clip at utf8_path (null when it does not open, or the name is not valid UTF-8).
    explicit ScopedContext(const std::string &utf8_path, int32_t log_file = 0);
    // Takes over ctx, which may be null.
    explicit ScopedContext(DecoderContext *adopted) : ctx(adopted) {}
    ~ScopedContext() {
        stop_decode(ctx);
        free_context(&ctx);
    }
    ScopedContext(const ScopedContext &) = delete;
    ScopedContext &operator=(const ScopedContext &) = delete;

    // The holder may stop and free it early: free_context leaves null here.
    DecoderContext *ctx;
};

} // namespace morvel_host
