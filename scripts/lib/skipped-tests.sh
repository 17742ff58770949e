# shellcheck shell=bash
# Sourced by the scripts that run CTest: print_skipped_tests BUILD names each test of the last run
# in BUILD that skipped itself, with the reason it gave (GoogleTest's skip message, or a script
# test's "SKIPPED: reason" line), and each test that the build left out, with its reason.
print_skipped_tests() {
    local build=$1 skipped
    skipped=$(awk '/^[0-9]+\/[0-9]+ Testing: / { test = $3 }
                   / Skipped$/ { getline why; print "  " test ": " why }
                   /^SKIPPED: / { print "  " test ": " substr($0, 10) }' \
        "$build/Testing/Temporary/LastTest.log" 2> /dev/null | sort -u || true)
    if [ -n "$skipped" ]; then
        echo "Skipped by the tests themselves: $(wc -l <<< "$skipped"), for these reasons:"
        echo "$skipped"
    fi
    if [ -s "$build/left-out-tests.txt" ]; then
        echo "Left out of this build: $(wc -l < "$build/left-out-tests.txt"), for these reasons:"
        sed 's/^/  /' "$build/left-out-tests.txt"
    fi
}
