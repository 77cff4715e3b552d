#!/usr/bin/env bash
# exports_check.sh -- the module's dynamic symbol table defines exactly the five entry points.
set -euo pipefail
want=$'CV_CleanUp\nCV_Execute\nCV_Initialize\nDKIM_Sign\nDKIM_Verify'
got=$(nm -D --defined-only "$1" | awk '{print $3}' | sort)
if [ "$got" != "$want" ]; then
    echo "exported symbols differ from the five entry points:"
    diff <(echo "$want") <(echo "$got") || true
    exit 1
fi
echo "exports: exactly the five entry points"
