#!/usr/bin/env bash
# Runs one Windows program of the build under Wine, for CTest and the test discovery:
#   wine-run.sh LOG WINE PROGRAM [ARGUMENTS...]
# A fault in the program (an access violation, an abort) ends it with an exit code, which is
# passed on as it is (with Wine's debugger off, as the build's emulator has it). Only Wine's own Unix side can die of a signal; once in a long while it does
# (a crash before or after the program, with no output of the program's). Such a run is written
# into LOG and made once more, so that one crash of Wine fails no test, and none goes unseen.
log=$1 wine=$2
shift 2
"$wine" "$@"
status=$?
if [ "$status" -gt 128 ] && [ "$status" -le 192 ]; then
    line="Wine died of signal $((status - 128)) running $*; it runs once more"
    echo "wine-run: $line" >&2
    echo "$line" >> "$log"
    "$wine" "$@"
    status=$?
fi
exit "$status"
