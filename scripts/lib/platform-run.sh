# shellcheck shell=bash
# Sourced by scripts/linux-cross-test and scripts/windows-test: the scaffold of a platform's run.
#   platform_run_begin LABEL BUILD LOG_NAME
#       makes BUILD, starts LOG_NAME there (its path printed first) and, at exit, calls the
#       script's platform_run_cleanup if it has one and shows the log's last lines on a failure;
#       sets log and jobs (the build and CTest's parallel jobs: MORVEL_JOBS, else eight at most, a
#       shared machine)
#   step WORDS...      the terminal's line for a step, with its time; the log's too
#   platform_run_ctest BUILD [CTEST ARGS...]
#       runs the suite with the output in the log, then prints CTest's summary (the pass line,
#       the total time, the tests that did not run or failed) and each skipped or left-out test
#       with its reason; returns CTest's status
platform_run_begin() {
    platform_run_label=$1
    mkdir -p "$2"
    log=$2/$3
    : > "$log"
    jobs=${MORVEL_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}
    platform_run_started=$(date +%s)
    echo "=== $platform_run_label: full output in $log"
    trap platform_run_finish EXIT
}
step() {
    echo "=== $platform_run_label: $* (at $(($(date +%s) - platform_run_started)) s)"
    echo "=== $*" >> "$log"
}
platform_run_finish() {
    local status=$?
    if declare -F platform_run_cleanup > /dev/null; then platform_run_cleanup; fi
    if [ "$status" -ne 0 ]; then
        echo "=== $platform_run_label: FAILED; the last lines of $log:" >&2
        tail -n 40 "$log" >&2
    fi
}
platform_run_ctest() {
    local build=$1 status=0
    shift
    ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs" "$@" >> "$log" 2>&1 || status=$?
    sed -n '/tests passed, /,$p' "$log"
    # shellcheck source=scripts/lib/skipped-tests.sh
    . "$(dirname "${BASH_SOURCE[0]}")/skipped-tests.sh"
    print_skipped_tests "$build"
    return "$status"
}
