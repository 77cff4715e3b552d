#!/usr/bin/env bash
# one_engine_check.sh -- cvdk's commands that speak for the module reach DKIM only through the
# module it loads: their objects refer to no symbol that the core, the results or cvdk's own core
# side define, and they still hold those commands.
#   one_engine_check.sh NM MODULE_SIDE_LIST CORE_LIST ENTRY...
# The lists name one object file or archive per line; each ENTRY is a function, as c++filt
# writes it, that the module side must define.
set -euo pipefail
nm=$1
mapfile -t module_side <"$2"
mapfile -t core <"$3"
shift 3
if [ ${#module_side[@]} -eq 0 ] || [ ${#core[@]} -eq 0 ]; then
    echo "an empty list of object files: $2 or $3" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "OBJECT SYMBOL" for each symbol an object of the module side refers to but does not define
# itself, and "SYMBOL TYPE" for those it defines; nm's portable format has the name first.
for object in "${module_side[@]}"; do
    "$nm" -P --undefined-only "$object" | awk -v o="$(basename "$object")" '{ print o, $1 }'
done | sort -u >"$work/wanted"
"$nm" -P --defined-only "${module_side[@]}" | awk 'NF >= 2 { print $1, $2 }' >"$work/defined"
# Strong definitions only: an inline function of a shared header is emitted weak (W, V, u) in
# every object that calls it, and such a copy in the core is no use of the core. Member headers
# of an archive ("lib.a[x.o]:") have one field.
"$nm" -P --defined-only "${core[@]}" | awk 'NF >= 2 && $2 ~ /^[TDBRGS]$/ { print $1 }' |
    sort -u >"$work/core"
if [ ! -s "$work/core" ]; then
    echo "the core side defines no symbol: wrong lists?" >&2
    exit 1
fi

c++filt <"$work/defined" >"$work/defined-names"
status=0
for entry in "$@"; do
    if ! awk -v e="$entry(" 'index($0, e) == 1 && $NF == "T" { found = 1 } END { exit !found }' \
        "$work/defined-names"; then
        echo "FAIL: the module side does not define $entry: a command moved across the line"
        status=1
    fi
done

awk '{ print $1 }' "$work/defined" | sort -u >"$work/own"
# Symbols the module side takes from outside itself that the core side defines.
awk 'NR == FNR { own[$1]; next } !($2 in own)' "$work/own" "$work/wanted" >"$work/outside"
awk 'NR == FNR { core[$1]; next } $2 in core' "$work/core" "$work/outside" >"$work/crossing"
if [ -s "$work/crossing" ]; then
    echo "FAIL: the commands that speak for the module use the core:"
    while read -r object symbol; do
        echo "  $object: $(c++filt <<<"$symbol")"
    done <"$work/crossing"
    status=1
fi
if [ $status -eq 0 ]; then
    echo "one engine: the module side takes $(awk '{ print $2 }' "$work/outside" | sort -u |
        wc -l) symbols from outside, none from the core; it defines $*"
fi
exit $status
