#!/usr/bin/python3
"""make_differential_seeds.py -- signs the seed messages of differential_fuzz with dkimpy.

Usage: /usr/bin/python3 fuzz/make_differential_seeds.py   (Debian's python3, which has dkimpy).
Rewrites fuzz/corpus/differential/ with messages signed by the 2048-bit test key as
d=bank.example s=sel (one also as d=attacker.example s=sel): the four c= pairs, rsa-sha256 and
rsa-sha1, l=, an oversigned From, folded and repeated fields. The target's mutations start from
these, so each one must verify under dkimpy, libopendkim and this module alike. The signing
time is fixed, so that a rerun writes the same bytes.
"""
import pathlib
import time

import dkim

ROOT = pathlib.Path(__file__).resolve().parent.parent
KEY = (ROOT / 'tests' / 'data' / 'keys' / 'test2048.pem').read_bytes()
CORPUS = ROOT / 'fuzz' / 'corpus' / 'differential'
SIGNING_TIME = 1700000000


def message(*lines, body=b'Hello,\r\n\r\nthe transfer is approved.\r\n'):
    return b''.join(line + b'\r\n' for line in lines) + b'\r\n' + body


PLAIN = message(b'From: Chief Executive <ceo@bank.example>', b'To: clerk@bank.example',
                b'Subject: Transfer', b'Date: Tue, 14 Nov 2023 22:13:20 +0000',
                b'Message-ID: <1@bank.example>')
FOLDED = message(b'Received: from mx.bank.example by relay.example;', b'\tTue, 14 Nov 2023 22:13:20 +0000',
                 b'Received: from desk.bank.example by mx.bank.example', b' with ESMTP;  14 Nov 2023',
                 b'From: ceo@bank.example', b'To: clerk@bank.example,', b'    audit@bank.example',
                 b'Subject: Wire transfer for', b'\tthe quarter,  approved', b'MIME-Version: 1.0',
                 b'Content-Type: text/plain; charset=us-ascii',
                 body=b'Amount:  10 000  \r\nAccount:\t12 34 56\r\n\r\n-- \r\nCEO\r\n\r\n\r\n')
REPEATED = message(b'From: ceo@bank.example', b'To: clerk@bank.example', b'X-Note: first',
                   b'Subject: Repeated fields', b'X-Note: second', b'X-Note:third',
                   body=b'line one\r\nline two\r\n')
EMPTY_BODY = message(b'From: ceo@bank.example', b'To: clerk@bank.example', b'Subject: Nothing',
                     body=b'')
BLANK_LINES = message(b'From: ceo@bank.example', b'Subject:   spaced   out  ',
                      b'To: clerk@bank.example',
                      body=b' leading blank\r\ntrailing blanks \t \r\n\r\n \r\n\r\n')

# name, message, canonicalization (header, body), algorithm, signed fields, l=
SEEDS = [
    ('plain-relaxed-relaxed', PLAIN, (b'relaxed', b'relaxed'), b'rsa-sha256', None, False),
    ('plain-simple-simple', PLAIN, (b'simple', b'simple'), b'rsa-sha256', None, False),
    ('plain-relaxed-simple-sha1', PLAIN, (b'relaxed', b'simple'), b'rsa-sha1', None, False),
    ('plain-simple-relaxed-length', PLAIN, (b'simple', b'relaxed'), b'rsa-sha256', None, True),
    ('folded-relaxed-relaxed', FOLDED, (b'relaxed', b'relaxed'), b'rsa-sha256',
     [b'from', b'to', b'subject', b'mime-version', b'content-type'], False),
    ('folded-simple-simple-sha1', FOLDED, (b'simple', b'simple'), b'rsa-sha1',
     [b'from', b'to', b'subject', b'content-type'], False),
    ('oversigned-from-relaxed-simple', PLAIN, (b'relaxed', b'simple'), b'rsa-sha256',
     [b'from', b'from', b'to', b'subject', b'subject', b'date'], False),
    ('repeated-simple-relaxed', REPEATED, (b'simple', b'relaxed'), b'rsa-sha256',
     [b'from', b'x-note', b'x-note', b'x-note', b'x-note', b'subject'], False),
    ('empty-body-relaxed-relaxed-length', EMPTY_BODY, (b'relaxed', b'relaxed'), b'rsa-sha256',
     None, True),
    ('empty-body-simple-simple', EMPTY_BODY, (b'simple', b'simple'), b'rsa-sha1', None, False),
    ('blank-lines-relaxed-relaxed', BLANK_LINES, (b'relaxed', b'relaxed'), b'rsa-sha256', None,
     False),
    ('blank-lines-simple-simple-length', BLANK_LINES, (b'simple', b'simple'), b'rsa-sha256', None,
     True),
]


def sign(text, domain, canonicalize, algorithm, fields, length):
    signature = dkim.sign(text, b'sel', domain, KEY, canonicalize=canonicalize,
                          signature_algorithm=algorithm, include_headers=fields, length=length)
    return signature + text


def main():
    time.time = lambda: SIGNING_TIME  # t= the same on every run
    CORPUS.mkdir(parents=True, exist_ok=True)
    for old in CORPUS.iterdir():
        old.unlink()
    for name, text, canonicalize, algorithm, fields, length in SEEDS:
        (CORPUS / name).write_bytes(sign(text, b'bank.example', canonicalize, algorithm, fields,
                                         length))
    # Two signers of different domains, the outer one above the inner.
    inner = sign(FOLDED, b'bank.example', (b'relaxed', b'simple'), b'rsa-sha256', None, False)
    (CORPUS / 'two-domains').write_bytes(
        sign(inner, b'attacker.example', (b'simple', b'relaxed'), b'rsa-sha256',
             [b'from', b'to', b'subject', b'message-id'], False))
    (CORPUS / 'attacker-signs-bank-from').write_bytes(
        sign(PLAIN, b'attacker.example', (b'relaxed', b'relaxed'), b'rsa-sha256', None, False))


if __name__ == '__main__':
    main()
