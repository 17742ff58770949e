#!/usr/bin/env bash
# cmake/wine-run.sh, the launcher of every Windows test program: a run in which Wine itself dies
# of a signal is made once more and written into the log; the program's own exit codes, a real
# fault's under the real Wine among them, pass unchanged and are never run again.
#   wine_run_test.sh LAUNCHER WINE FAULTING_PROGRAM
set -uo pipefail
launcher=$1 wine=$2 faulting=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A stand-in for Wine that does, run after run, what its script says: "segv" kills itself with
# SIGSEGV, a number exits with it.
fake_wine() {
    cat > "$work/wine" << 'FAKE'
#!/usr/bin/env bash
plan=$(dirname "$0")/plan
next=$(head -n 1 "$plan")
sed -i 1d "$plan"
echo "run $next" >> "$(dirname "$0")/runs"
case $next in
    segv) kill -SEGV $$ ;;
    *) exit "$next" ;;
esac
FAKE
    chmod +x "$work/wine"
}
fake_wine

# plan of the stand-in's runs | exit code expected | runs | crash lines in the log
cases=(
    "0|0|1|0"
    "3|3|1|0"
    "5|5|1|0"
    "segv 0|0|2|1"
    "segv 5|5|2|1"
    "segv segv|139|2|1"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r plan want runs lines <<< "$entry"
    rm -f "$work/runs" "$work/log"
    tr ' ' '\n' <<< "$plan" > "$work/plan"
    "$launcher" "$work/log" "$work/wine" program.exe --flag 2> "$work/stderr"
    got=$?
    [ "$got" = "$want" ] || fail "plan '$plan': exit $got, not $want"
    [ "$(wc -l < "$work/runs")" = "$runs" ] || fail "plan '$plan': $(wc -l < "$work/runs") runs, not $runs"
    got_lines=$([ -e "$work/log" ] && wc -l < "$work/log" || echo 0)
    [ "$got_lines" = "$lines" ] || fail "plan '$plan': $got_lines log lines, not $lines"
    if [ "$lines" != 0 ] && ! grep -qs "signal 11 running program.exe --flag" "$work/log"; then
        fail "plan '$plan': the log does not name the signal and the program: $(cat "$work/log" 2> /dev/null)"
    fi
done

# The real Wine, in the tests' environment, ends a program that faults with an exit code, never
# 0 and never a signal: the launcher runs it once, and says nothing of Wine. Ten runs, because
# with Wine's debugger on about one in six exits with 0.
for run in 1 2 3 4 5 6 7 8 9 10; do
    rm -f "$work/log"
    "$launcher" "$work/log" "$wine" "$faulting" > "$work/out" 2> "$work/stderr"
    got=$?
    if [ "$got" -eq 0 ] || [ "$got" -gt 128 ]; then
        fail "a faulting program under Wine, run $run: exit $got, not a fault's exit code"
    fi
    [ "$(grep -c "about to fault" "$work/out")" = 1 ] ||
        fail "a faulting program ran $(grep -c "about to fault" "$work/out") times, not once"
    [ ! -e "$work/log" ] || fail "a faulting program was taken for a crash of Wine: $(cat "$work/log")"
done

[ "$failures" = 0 ] && echo "wine-run: all cases passed"
exit $((failures > 0))
