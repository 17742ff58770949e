#!/usr/bin/env bash
# The player's --help is usage.txt as written, and its manual page, rendered as man renders it,
# gives every option of --help with the same words, and no option that --help lacks.
# usage: player_manual_test.sh MORVEL_PLAY USAGE_TXT MAN_PAGE
set -euo pipefail
player=${1:?morvel-play}
usage=${2:?usage.txt}
page=${3:?morvel-play.1}
fail() { echo "FAILED: $*"; exit 1; }
command -v groff >/dev/null || fail "groff is missing: apt-get install groff-base"

# A cross build runs the target's player through its emulator.
read -ra run <<< "${MORVEL_TARGET_EMULATOR:-}"
"${run[@]}" "$player" --help | cmp -s - "$usage" || fail "morvel-play --help is not $usage"

# Plain text, no hyphenation, lines long enough that no option's text wraps; warnings are faults.
rendered=$(groff -man -Tascii -P-cbou -rHY=0 -rLL=300n -ww -z "$page" 2>&1) ||
    fail "groff fails on $page"
[ -z "$rendered" ] || fail "groff warns on $page: $rendered"
text=$(groff -man -Tascii -P-cbou -rHY=0 -rLL=300n "$page")
squeeze() { tr -s ' ' <<<"$1" | sed 's/^ //; s/ $//'; }
# The OPTIONS section as one line: an entry reads "--name ARG text" whether its text came on the
# tag's line or under it.
section=$(sed -n '/^OPTIONS$/,/^[A-Z]/p' <<<"$text")
joined=" $(tr '\n' ' ' <<<"$section" | tr -s ' ') "

options=0
while IFS= read -r line; do
    [[ "$line" == "  --"* ]] || continue
    name=$(squeeze "${line:0:20}")
    words=$(squeeze "${line:20}")
    [[ "$joined" == *" $name $words "* ]] || fail "the page does not give '$name' as '$words'"
    options=$((options + 1))
done <"$usage"
[ "$options" -gt 10 ] || fail "only $options options found in $usage"

given=$(grep -E '^  --' "$usage" | cut -c3- | awk '{print $1}' | sort)
paged=$(grep -E '^ {7}--' <<<"$section" | awk '{print $1}' | sort)
[ "$given" = "$paged" ] || fail "the page's options differ from --help's: $(diff <(echo "$given") <(echo "$paged") | tr '\n' ' ')"
echo "--help and the manual page agree on $options options"
