#!/usr/bin/env bash
# Every place that states the release's version states include/morvel.h's: the Debian changelog
# (its upstream part), CHANGELOG.md's latest release and the Python package.
# usage: package_versions_test.sh SOURCE_DIR VERSION
set -euo pipefail
src=${1:?source dir}
version=${2:?version from include/morvel.h}
fail() { echo "FAILED: $*"; exit 1; }

debian=$(sed -n '1s/^libmorvel (\([^)]*\)) .*/\1/p' "$src/debian/changelog")
[ -n "$debian" ] || fail "debian/changelog: the first line is not 'libmorvel (VERSION) ...'"
[ "${debian%-*}" = "$version" ] ||
    fail "debian/changelog is at $debian, include/morvel.h at $version (dch -v $version-1)"

release=$(grep -m1 -E '^## [0-9]' "$src/CHANGELOG.md" | awk '{print $2}')
[ "$release" = "$version" ] || fail "CHANGELOG.md's latest release is '$release', include/morvel.h's $version"

python=$(sed -n 's/^version = "\([^"]*\)".*/\1/p' "$src/bindings/python/pyproject.toml")
[ "$python" = "$version" ] || fail "bindings/python/pyproject.toml says '$python', include/morvel.h $version"
echo "debian/changelog $debian, CHANGELOG.md $release, pyproject.toml $python: all $version"
