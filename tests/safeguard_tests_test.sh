#!/usr/bin/env bash
# Every row of docs/SAFEGUARDS.md names, in its last column, at least one test that proves it, and
# every name there is a test: a GoogleTest Suite.Name (or Suite.* for a whole suite) defined in
# tests/, or the CTest name of a script test, registered in this build or by an
# add_test(NAME ...) of the project's CMake files (the Windows suite's own, say).
# usage: safeguard_tests_test.sh SOURCE_DIR BUILD_DIR CTEST
# shellcheck disable=SC2016 # the backticks and ${...} in single quotes are meant literally
set -euo pipefail
src=${1:?source dir}
build=${2:?build dir}
ctest=${3:?ctest}
doc=$src/docs/SAFEGUARDS.md
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# Suite.Name of every test the sources define (TEST, TEST_F, TEST_P), and their suites.
gtests=$(grep -rhoE '^(TEST|TEST_F|TEST_P)\([A-Za-z0-9_]+, *[A-Za-z0-9_]+\)' "$src/tests" |
    sed -E 's/^[A-Z_]+\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\)$/\1.\2/' | sort -u)
suites=$(cut -d. -f1 <<<"$gtests" | sort -u)
# CTest names: those of this build, and those the CMake files register in any build (the Windows
# suite's, or those a sanitizer build leaves out); a name made with a variable, such as
# python_module_${variant}, stands for any name of its form. The build folders are left out by
# their own names: a glob such as build* would match the tail of a source folder under /build (a
# fresh root's /build/libMorvel), which grep then skips whole.
registered=$({ grep -RhoE --include=CMakeLists.txt --exclude-dir=build --exclude-dir='build-*' --exclude-dir=.git \
    'add_test\(NAME +[A-Za-z0-9_${}]+' "$src" || true; } | awk '{print $2}' | sort -u)
ctests=$(
    {
        "$ctest" --test-dir "$build" -N | sed -nE 's/^ *Test +#[0-9]+: +([^ ]+)$/\1/p'
        grep -v '\$' <<<"$registered" || true
    } | sort -u
)
# Only the forms with a fixed part of their own: ${name} alone would stand for every name.
ctest_forms=$(grep -E '[A-Za-z0-9_]{3,}' <<<"$registered" | grep '\$' |
    sed -E 's/\$\{[A-Za-z0-9_]+\}/[A-Za-z0-9_]+/g; s/^/^/; s/$/$/' || true)
is_ctest() {
    grep -qxF "$1" <<<"$ctests" || { [ -n "$ctest_forms" ] && grep -qE -f <(echo "$ctest_forms") <<<"$1"; }
}
[ "$(wc -l <<<"$gtests")" -gt 100 ] || fail "found only $(wc -l <<<"$gtests") GoogleTest cases in $src/tests"
grep -qx c_header_test <<<"$ctests" || fail "the CTest names of $build do not hold c_header_test"

rows=0
named=0
while IFS= read -r row; do
    rows=$((rows + 1))
    name=$(sed -E 's/^\| `([^`]+)`.*/\1/' <<<"$row")
    # The last cell: the text after the row's last " | ", up to the closing "|".
    cell=${row% |}
    cell=${cell##* | }
    tests=$(grep -oE '`[^`]+`' <<<"$cell" | tr -d '`' || true)
    if [ -z "$tests" ]; then
        fail "$name: the row names no test"
        continue
    fi
    while IFS= read -r t; do
        named=$((named + 1))
        case $t in
            *.\*) grep -qxF "${t%.\*}" <<<"$suites" || fail "$name: no GoogleTest suite ${t%.\*} in tests/" ;;
            *.*) grep -qxF "$t" <<<"$gtests" || fail "$name: no GoogleTest case $t in tests/" ;;
            *) is_ctest "$t" || fail "$name: no CTest test $t" ;;
        esac
    done <<<"$tests"
done < <(grep -E '^\| `[a-z0-9-]+` \|' "$doc")

[ "$rows" -gt 0 ] || fail "$doc has no rows"
if [ "$failures" -gt 0 ]; then
    echo "$failures of the names in $doc's rows are missing or wrong"
    exit 1
fi
echo "$rows safeguards, $named names of tests, each one a test"
