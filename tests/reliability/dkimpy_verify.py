#!/usr/bin/python3
"""dkimpy_verify.py -- dkimpy (python3-dkim), a verifier we did not write, judges one message.

  dkimpy_verify.py MESSAGE_FILE NAME RECORD
The key lookup of NAME (such as test._domainkey.example.com) answers RECORD, any other name
nothing. Exits 0 when dkimpy verifies the first signature of the message, 1 when it does not
(its reason on standard error), 77 when python3-dkim is not installed.
"""
import sys

try:
    import dkim
except ImportError:
    sys.exit(77)


def main():
    path, name, record = sys.argv[1:4]
    with open(path, "rb") as file:
        message = file.read()
    wanted = name.encode() + b"."

    def lookup(query, timeout=5):
        return record.encode() if query == wanted else None

    try:
        passed = dkim.DKIM(message).verify(dnsfunc=lookup)
    except dkim.DKIMException as error:
        print("dkimpy: %s" % error, file=sys.stderr)
        passed = False
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
