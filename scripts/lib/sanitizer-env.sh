# shellcheck shell=bash
# Sourced by .ci/run, scripts/stress and scripts/fuzz: every sanitizer report ends the process with a failure.
# No suppressions: on this suite neither sanitizer reports anything, inside FFmpeg or libvpx
# (uninstrumented, but their allocations and threads are still seen) or elsewhere.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
