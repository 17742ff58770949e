#!/usr/bin/env bash
# Runs a compile or a link of the Windows build with its absolute paths made relative, so that the
# DLL and its PDB, which record every compile's and the link's command line (CodeView's build
# information), are the same bytes wherever the sources, the build folder and the dependencies
# lie. The build folder holds two links, .morvel-src (the sources) and .morvel-deps (the
# dependencies), and each path under the build folder, the dependencies or the sources is given
# relative to the folder the command runs in, through them.
#
# With warnings as errors, a compile that warns fails here, instead of through -Werror, which
# would go into the recorded command line and make a build with it differ from one without.
#
#   windows-paths.sh compile|link BUILD_DIR SOURCE_DIR DEPS DEPS_REAL WERROR(ON|OFF) COMMAND...
set -uo pipefail
kind=$1 build=$2 source=$3 deps=$4 deps_real=$5 werror=$6
shift 6
to_build=$(realpath -s --relative-to="$PWD" "$build")
# replace PREFIX BY: each argument's PREFIX, where it ends or a "/" follows it, becomes BY. Not in
# a macro's value (-D), which names a path for the program to open where it runs.
args=("$@")
replace() {
    local i a
    for i in "${!args[@]}"; do
        a=${args[$i]}
        [[ $a != -D* ]] || continue
        a=${a//"$1/"/"$2/"}
        [[ $a == *"$1" ]] && a=${a%"$1"}$2
        args[i]=$a
    done
}
# The build folder may lie in the sources: it goes first.
replace "$build" "$to_build"
replace "$deps" "$to_build/.morvel-deps"
replace "$deps_real" "$to_build/.morvel-deps"
replace "$source" "$to_build/.morvel-src"
if [ "$kind" != compile ] || [ "$werror" != ON ]; then
    exec "${args[@]}"
fi
errors=$(mktemp)
"${args[@]}" 2> "$errors"
status=$?
cat "$errors" >&2
if [ "$status" -eq 0 ] && grep -q 'warning:' "$errors"; then
    echo "error: warnings are errors in this build (MORVEL_WERROR)" >&2
    status=1
fi
rm -f "$errors"
exit "$status"
