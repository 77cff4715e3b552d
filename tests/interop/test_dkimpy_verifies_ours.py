# test_dkimpy_verifies_ours.py -- dkimpy, an independent verifier, checks what DKIM_Sign makes.
import re

import dkim
import pytest

from conftest import DOMAIN, SELECTOR

CANONICALIZATIONS = [
    ("simple/simple", False, False),
    ("simple/relaxed", False, True),
    ("relaxed/simple", True, False),
    ("relaxed/relaxed", True, True),
]
# dkimpy 1.1.4 still verifies rsa-sha1 (RFC 8301 deprecates it for signers, it does not forbid
# verifying), so both algorithms are checked with its defaults; minkey stays at 1024, which the
# 2048-bit key clears.
ALGORITHMS = [("rsa-sha1", False), ("rsa-sha256", True)]
LIMITS = [("whole body", -1), ("l=40", 40)]


def row(name, message, canon, sha256=True, length=-1, header_list=None):
    return pytest.param(message, canon, sha256, length, header_list, id=name)


MATRIX = [
    row("plain %s %s %s" % (canon[0], alg, limit), "plain.eml", canon, sha256, length)
    for canon in CANONICALIZATIONS
    for alg, sha256 in ALGORITHMS
    for limit, length in LIMITS
]
REALISTIC = [
    row("%s %s" % (stem, canon[0]), stem + ".eml", canon)
    for stem in ("folded-repeated", "utf8-body", "long-lines", "trailing-empty-lines")
    for canon in CANONICALIZATIONS
] + [
    # Both Received and both To fields signed, bottom-up, plus one name more than the message
    # holds (an extra To), which signs the absence of a third To.
    row("folded-repeated all fields %s" % canon[0], "folded-repeated.eml", canon,
        header_list=b"Received:Received:From:To:To:To:Subject:Date:Message-ID")
    for canon in CANONICALIZATIONS
] + [
    row("plain l=0 relaxed/relaxed", "plain.eml", CANONICALIZATIONS[3], length=0),
] + [
    # Bodies without content: one CR LF under simple, no bytes at all under relaxed.
    row("%s %s" % (stem, canon[0]), stem + ".eml", canon)
    for stem in ("empty-body", "blank-lines-body")
    for canon in CANONICALIZATIONS
]


def key_lookup(key_record):
    def dnsfunc(name, timeout=5):
        if name == SELECTOR + b"._domainkey." + DOMAIN + b".":
            return key_record
        return None
    return dnsfunc


def sign_with_module(module, private_key_pem, message, canon, sha256, length, header_list):
    _, header_relaxed, body_relaxed = canon
    field = module.sign(message, private_key_pem, header_relaxed=header_relaxed,
                        body_relaxed=body_relaxed, sha256=sha256, length=length,
                        header_list=header_list)
    assert field is not None, "DKIM_Sign refused the message"
    return field


@pytest.mark.parametrize("message,canon,sha256,length,header_list", MATRIX + REALISTIC)
def test_dkimpy_verifies_our_signature(module, private_key_pem, key_record, load_message,
                                       message, canon, sha256, length, header_list):
    text = load_message(message)
    field = sign_with_module(module, private_key_pem, text, canon, sha256, length, header_list)
    if length >= 0:
        assert b"l=%d;" % length in field
    else:
        assert b" l=" not in field
    verifier = dkim.DKIM(field + text)
    # Raises with dkimpy's reason (body hash mismatch, bad key ...) when it does not agree.
    assert verifier.verify(dnsfunc=key_lookup(key_record)) is True


# sha256("\r\n") and sha256(""), made with `printf '\r\n' | openssl dgst -sha256 -binary | base64`
# and `printf ''`: what a body without content hashes to under simple and under relaxed.
BH_OF_CRLF = b"frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY="
BH_OF_NOTHING = b"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="


@pytest.mark.parametrize("stem,canon,want", [
    pytest.param("empty-body", CANONICALIZATIONS[0], BH_OF_CRLF, id="empty simple/simple"),
    pytest.param("empty-body", CANONICALIZATIONS[1], BH_OF_NOTHING, id="empty simple/relaxed"),
    pytest.param("blank-lines-body", CANONICALIZATIONS[3], BH_OF_NOTHING,
                 id="blank lines relaxed/relaxed"),
])
def test_body_without_content_hashes_as_rfc_6376_says(module, private_key_pem, load_message,
                                                      stem, canon, want):
    field = sign_with_module(module, private_key_pem, load_message(stem + ".eml"), canon, True,
                             -1, None)
    assert re.search(rb"bh=([^;]*);", field).group(1) == want
