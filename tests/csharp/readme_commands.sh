#!/usr/bin/env bash
# Runs the shell commands of docs/CSHARP.md as printed, from a folder laid out as the
# source tree with the build in build/, and checks that the host they make plays the sample.
# usage: readme_commands.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "${1:?source dir}" && pwd)
build=$(cd "${2:?build dir}" && pwd)
work=$(mktemp -d /tmp/morvel_readme_csharp.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
for tool in mcs mono; do
    command -v "$tool" > /dev/null || { echo "SKIPPED: $tool is not installed (scripts/install-deps installs it)"; exit 77; }
done

# The page's first sh block: the commands that build and run the example host.
page=docs/CSHARP.md
awk '/^```sh$/ { block = 1; next } block && /^```$/ { exit } block { print }' "$src/$page" > "$work/commands.sh"
[ -s "$work/commands.sh" ] || fail "$page has no sh block"
grep -q 'mono ' "$work/commands.sh" || fail "the C# commands of $page run no program"
cat "$work/commands.sh"

for part in bindings examples samples docs; do ln -s "$src/$part" "$work/$part"; done
ln -s "$build" "$work/build"
# As a new user's shell has it: no library path of the test's own.
out=$(cd "$work" && env -u LD_LIBRARY_PATH -u MONO_PATH bash -e commands.sh 2>&1) ||
    { echo "$out"; fail "the C# commands of $page failed"; }
echo "$out"
[[ $out == *"played:  "* ]] || fail "the host did not play the sample"
