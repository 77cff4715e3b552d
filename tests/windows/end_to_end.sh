#!/usr/bin/env bash
# end_to_end.sh -- a Windows host's whole path, run inside private_dns.sh: cvdk.exe and the C host
# sign a message named by a Windows path (Z:\...), with "DNS Lookup Flags" set in the registry as
# the Windows README sets it, and verify it through Windows' DnsQuery_A against NSD. The Linux
# build and dkimpy verify what Windows signed, which must be byte for byte the file that the
# Linux build signs from the same message, key and request.
#   end_to_end.sh WINE_RUN WINDOWS_BUILD LINUX_BUILD SOURCE_TREE
# Exits 77 (skipped) without a Linux build to compare with.
set -uo pipefail
wine_run=$1
windows=$2
linux=$3
source=$4

if [ ! -x "$linux/cvdk" ]; then
    echo "skipped: no Linux build at $linux to compare with (make build)"
    exit 77
fi

work=$(mktemp -d /tmp/cvdk-e2e-XXXXXX)
cleanup() {
    "$wine_run" reg delete 'HKLM\SOFTWARE\Corvane' /f >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

status=0
quietly() {
    "$@" >/dev/null
}
check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAIL: $what"
        status=1
    fi
}

# Z:\ is the Linux root under Wine.
windows_path() {
    printf 'Z:%s' "${1//\//\\}"
}

key=$source/tests/data/keys/test2048.pem
module=$(windows_path "$windows/CVDomainKeys.dll")
for name in cvdk host linux; do
    cp "$source/examples/message.eml" "$work/$name.eml"
done

# The README's command: the value in the 32-bit view of the registry, which the module reads.
"$wine_run" reg add 'HKLM\SOFTWARE\Corvane\Corvane' /v "DNS Lookup Flags" /t REG_DWORD /d 0 \
    /f /reg:32 >/dev/null || exit 1

signing=(--domain example.com --selector test --header-canon relaxed --body-canon relaxed)
check "cvdk.exe signs $(windows_path "$work/cvdk.eml")" \
    quietly "$wine_run" "$windows/cvdk.exe" sign "$(windows_path "$work/cvdk.eml")" \
    "${signing[@]}" --key "$(windows_path "$key")"
check "the C host signs $(windows_path "$work/host.eml") through CV_Execute" \
    quietly "$wine_run" "$windows/c_host.exe" "$module" sign "$(windows_path "$work/host.eml")" \
    "$(windows_path "$key")"
check "the Linux build signs the same message" \
    quietly "$linux/cvdk" sign "$work/linux.eml" "${signing[@]}" --key "$key"
check "cvdk.exe's file is the Linux build's, byte for byte" cmp "$work/cvdk.eml" "$work/linux.eml"
check "the C host's file is the Linux build's, byte for byte" \
    cmp "$work/host.eml" "$work/linux.eml"
check "no temporary file is left" [ "$(ls -A "$work" | tr '\n' ' ')" = "cvdk.eml host.eml linux.eml " ]

check "cvdk.exe verifies it through DnsQuery_A: verdict 1" \
    quietly "$wine_run" "$windows/cvdk.exe" verify "$(windows_path "$work/cvdk.eml")" \
    --domain example.com --sender alice@example.com
check "the C host verifies it: verdict 1" \
    quietly "$wine_run" "$windows/c_host.exe" "$module" verify "$(windows_path "$work/host.eml")"
check "the C host's DKIM_Sign and DKIM_Verify on a message in memory: verdict 1" \
    quietly "$wine_run" "$windows/c_host.exe" "$module" engines "$(windows_path "$key")"
check "the Linux build verifies what Windows signed" \
    quietly env CVDK_DNS=127.0.0.1 "$linux/cvdk" verify "$work/cvdk.eml" \
    --domain example.com --sender alice@example.com
check "dkimpy verifies what Windows signed" /usr/bin/python3 -c '
import sys, dkim
sys.exit(0 if dkim.verify(open(sys.argv[1], "rb").read()) else 1)' "$work/cvdk.eml"

# A file with bare LF line ends, signed with --crlf on both: the same CR LF file again.
tr -d '\r' <"$source/examples/message.eml" >"$work/lf-windows.eml"
cp "$work/lf-windows.eml" "$work/lf-linux.eml"
check "cvdk.exe signs a bare-LF file with --crlf" \
    quietly "$wine_run" "$windows/cvdk.exe" sign --crlf "$(windows_path "$work/lf-windows.eml")" \
    "${signing[@]}" --key "$(windows_path "$key")"
quietly "$linux/cvdk" sign --crlf "$work/lf-linux.eml" "${signing[@]}" --key "$key"
check "its --crlf file is the Linux build's, byte for byte" \
    cmp "$work/lf-windows.eml" "$work/lf-linux.eml"

# A key made by CNG (cvdk.exe keygen) signs on Windows what the Linux build verifies against the
# record keygen printed.
make_fresh_key() {
    "$wine_run" "$windows/cvdk.exe" keygen --out "$(windows_path "$work/fresh.pem")" \
        --selector fresh --domain example.com >"$work/fresh.out" &&
        tail -n 1 "$work/fresh.out" >"$work/fresh.zone"  # the zone-file line
}
check "cvdk.exe keygen makes a key and its record" make_fresh_key
cp "$source/examples/message.eml" "$work/fresh.eml"
check "cvdk.exe signs with the key keygen made" \
    quietly "$wine_run" "$windows/cvdk.exe" sign "$(windows_path "$work/fresh.eml")" \
    --domain example.com --selector fresh --key "$(windows_path "$work/fresh.pem")"
check "the Linux build verifies it against the record keygen printed" \
    quietly env CVDK_DNS="zone:$work/fresh.zone" "$linux/cvdk" verify "$work/fresh.eml" \
    --domain example.com --sender alice@example.com
check "the key file is PKCS#8 PEM, as the Linux keygen writes it" \
    grep -qx -- '-----BEGIN PRIVATE KEY-----' "$work/fresh.pem"

# A changed body gives the same verdict on both platforms.
sed 's/^Hello Bob,/Hello Eve,/' "$work/cvdk.eml" >"$work/changed.eml"
cmp -s "$work/cvdk.eml" "$work/changed.eml" && echo "FAIL: the body was not changed" && status=1
windows_verdict=$("$wine_run" "$windows/cvdk.exe" verify "$(windows_path "$work/changed.eml")" \
    --domain example.com --sender alice@example.com 2>/dev/null)
linux_verdict=$(CVDK_DNS=127.0.0.1 "$linux/cvdk" verify "$work/changed.eml" \
    --domain example.com --sender alice@example.com 2>/dev/null)
both_body_mismatch() {
    [ "$1" = "<RESULT>-5</RESULT>" ] && [ "$2" = "$1" ]
}
check "a changed body: $windows_verdict on Windows, $linux_verdict on Linux" \
    both_body_mismatch "$windows_verdict" "$linux_verdict"
exit $status
