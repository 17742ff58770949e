// start_decode and stop_decode: the exported calls over the decoding thread's life.
#include "decoder/decode_worker.h"
#include "decoder/decoder_context.h"
#include "diagnostics/log_sink.h"

int32_t start_decode(DecoderContext *ctx) {
    if (!ctx)
        return 0;
    switch (worker_thread_start(ctx->thread, ctx->ring, decode_worker, ctx)) {
    case StartOutcome::kStarted:
        return 0;
    case StartOutcome::kStopped:
        av_logf(nullptr, AV_LOG_ERROR, "Decoding was stopped for good; open the clip again\n");
        return 1;
    case StartOutcome::kAlreadyRunning:
        // The ring admits one producer.
        av_logf(nullptr, AV_LOG_ERROR, "Decoding already runs\n");
        return 1;
    case StartOutcome::kCreationFailed:
        break;
    }
    av_logf(nullptr, AV_LOG_ERROR, "pthread_create\n");
    return 1;
}

int32_t stop_decode(DecoderContext *ctx) {
    // A forked child has no decoding thread of the context: nothing to stop, and its locks may
    // have been held by the parent's threads.
    if (!ctx || in_forked_child(ctx))
        return 0;
    // Counted, so that free_context after a stop from another thread waits until this call has
    // let go of the context.
    worker_thread_enter_stop(ctx->thread, ctx->ring);
    worker_thread_stop_and_join(ctx->thread, ctx->ring);
    worker_thread_leave_stop(ctx->thread, ctx->ring);
    return 0;
}
