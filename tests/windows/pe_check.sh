#!/usr/bin/env bash
# pe_check.sh -- what a Windows administrator's loader sees of the build: the module is a 32-bit
# DLL exporting exactly the five entry points under their plain names, built for the calling
# convention asked for, and the module and cvdk.exe import only DLLs that Windows ships.
#   pe_check.sh OBJDUMP MODULE.dll PROGRAM.exe cdecl|stdcall
set -uo pipefail
objdump=$1
module=$2
program=$3
convention=$4
status=0

fail() {
    echo "FAIL: $*"
    status=1
}

headers=$("$objdump" -p "$module") || exit 1
grep -q '^Magic[[:space:]]*010b' <<<"$headers" || fail "$module is not PE32 (32-bit)"
grep -q 'i386' <<<"$("$objdump" -f "$module")" || fail "$module is not for i386"
grep -q 'DLL' <<<"$(grep '^Characteristics' -A12 <<<"$headers")" || fail "$module is not a DLL"

exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort | tr '\n' ' ')
want='CV_CleanUp CV_Execute CV_Initialize DKIM_Sign DKIM_Verify '
[ "$exports" = "$want" ] || fail "exports are '$exports', want '$want'"

# System DLLs only: what Windows 7 and later ship (the names compare without case).
allowed='^(kernel32|msvcrt|advapi32|dnsapi|bcrypt|crypt32|ws2_32|api-ms-win-crt-[a-z0-9-]+|ucrtbase)\.dll$'
for file in "$module" "$program"; do
    while read -r name; do
        lower=$(tr '[:upper:]' '[:lower:]' <<<"$name")
        [[ $lower =~ $allowed ]] || fail "$file imports $name, which Windows does not ship"
    done < <("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p')
done

# The convention shows in how the two trivial entry points return: a __cdecl callee leaves its
# four arguments to the caller ("ret"), a __stdcall one takes them off the stack ("ret $0x10").
image_base=$(sed -n 's/^ImageBase[[:space:]]*//p' <<<"$headers")
for name in CV_Initialize CV_CleanUp; do
    ordinal=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" |
        sed -n "s/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][[:space:]]*$name\$/\1/p")
    rva=$(sed -n '/Export Address Table/,/^$/p' <<<"$headers" |
        sed -n "s/^[[:space:]]*\[[[:space:]]*$ordinal\] +base\[[[:space:]]*[0-9]*\] \([0-9a-f]*\) Export RVA\$/\1/p")
    if [ -z "$rva" ]; then
        fail "no address for $name"
        continue
    fi
    start=$(printf '0x%x' $((0x$image_base + 0x$rva)))
    stop=$(printf '0x%x' $((0x$image_base + 0x$rva + 32)))
    returns=$("$objdump" -d --start-address="$start" --stop-address="$stop" "$module" |
        grep -m1 -o 'ret[[:space:]]*\(\$0x[0-9a-f]*\)\?')
    case "$convention" in
    cdecl) [ "$returns" = ret ] || fail "$name returns with '$returns', want 'ret' (__cdecl)" ;;
    stdcall) [[ $returns =~ ^ret[[:space:]]+\$0x10$ ]] ||
        fail "$name returns with '$returns', want 'ret \$0x10' (__stdcall)" ;;
    esac
done
[ $status -eq 0 ] && echo "ok: PE32 i386 DLL, exports $exports; system imports only; $convention"
exit $status
