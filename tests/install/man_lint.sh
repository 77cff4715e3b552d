#!/bin/sh
# man_lint.sh -- a built manual page passes when mandoc -T lint has nothing at all to say about it:
# its exit status counts only warnings and worse, so any line it prints, style remarks included,
# fails the page.
remarks=$(mandoc -T lint "$1" 2>&1)
status=$?
if [ -n "$remarks" ] || [ "$status" -ne 0 ]; then
    printf '%s\n' "$remarks"
    exit 1
fi
echo "mandoc -T lint: no remarks on $1"
