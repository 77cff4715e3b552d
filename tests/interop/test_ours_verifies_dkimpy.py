# test_ours_verifies_dkimpy.py -- DKIM_Verify checks signatures that dkimpy makes, and their damage.
import dkim
import pytest

from conftest import DOMAIN, SELECTOR

VERIFY_PASS = 1
VERIFY_BODY_HASH_MISMATCH = -5
VERIFY_BAD_SIGNATURE = -6

CANONICALIZATIONS = [
    (b"simple", b"simple"),
    (b"simple", b"relaxed"),
    (b"relaxed", b"simple"),
    (b"relaxed", b"relaxed"),
]
ALGORITHMS = [b"rsa-sha1", b"rsa-sha256"]
SIGNED_FIELDS = [b"from", b"to", b"subject", b"date", b"message-id"]
SENDER = b"alice@example.org"


def dkimpy_sign(message, rsa_private_key_pem, canon, algorithm, length, include_headers=None):
    signer = dkim.DKIM(message, signature_algorithm=algorithm)
    # dkimpy refuses by default to sign Received (RFC 6376 advises against it, since relays add
    # and rewrite them); signing both of them here checks bottom-up matching of repeated fields.
    signer.should_not_sign.discard(b"received")
    field = signer.sign(SELECTOR, DOMAIN, rsa_private_key_pem, canonicalize=canon,
                        length=length, include_headers=include_headers or SIGNED_FIELDS)
    # dkimpy writes v, a, c, d, i, [l,] q, s, t, h, bh, b: t= (time stamp) and q= are tags this
    # module does not read; the test relies on l= being there when asked for.
    assert field.startswith(b"DKIM-Signature: v=1; a=" + algorithm)
    assert (b" l=" in field) == length
    assert b" t=" in field
    return field + message


@pytest.fixture
def zone_dns(key_zone, monkeypatch):
    monkeypatch.setenv("CVDK_DNS", "zone:%s" % key_zone)
    monkeypatch.setenv("CVDK_REGISTRY_FILE", "/nonexistent")


CASES = [
    pytest.param(canon, algorithm, length, id="%s/%s %s%s" % (
        canon[0].decode(), canon[1].decode(), algorithm.decode(), " l=" if length else ""))
    for canon in CANONICALIZATIONS
    for algorithm in ALGORITHMS
    for length in (False, True)
]


@pytest.mark.parametrize("canon,algorithm,length", CASES)
def test_we_verify_dkimpy_signature(module, rsa_private_key_pem, load_message, zone_dns,
                                    canon, algorithm, length):
    signed = dkimpy_sign(load_message("plain.eml"), rsa_private_key_pem, canon, algorithm, length)
    assert module.verify(signed, DOMAIN, SENDER) == VERIFY_PASS


@pytest.mark.parametrize("stem", ["folded-repeated", "utf8-body", "long-lines",
                                  "trailing-empty-lines"])
@pytest.mark.parametrize("canon", CANONICALIZATIONS, ids=lambda c: b"/".join(c).decode())
def test_we_verify_dkimpy_signature_on_realistic_mail(module, rsa_private_key_pem,
                                                      load_message, zone_dns, stem, canon):
    # Repeated fields are signed as often as they occur (dkimpy matches them bottom-up too).
    fields = [b"received", b"received", b"from", b"to", b"to", b"subject", b"date"]
    signed = dkimpy_sign(load_message(stem + ".eml"), rsa_private_key_pem, canon, b"rsa-sha256",
                         False, include_headers=fields)
    assert module.verify(signed, DOMAIN, SENDER) == VERIFY_PASS


@pytest.mark.parametrize("stem", ["empty-body", "blank-lines-body"])
@pytest.mark.parametrize("canon", CANONICALIZATIONS, ids=lambda c: b"/".join(c).decode())
def test_we_verify_dkimpy_signature_on_a_body_without_content(module, rsa_private_key_pem,
                                                             load_message, zone_dns, stem, canon):
    signed = dkimpy_sign(load_message(stem + ".eml"), rsa_private_key_pem, canon, b"rsa-sha256",
                         False)
    assert module.verify(signed, DOMAIN, SENDER) == VERIFY_PASS


def change_byte(message, old, new):
    assert message.count(old) == 1, "the byte to change must be unambiguous"
    return message.replace(old, new)


# Damage after signing. The body change lies inside any l= limit, since dkimpy's l= covers the
# whole canonical body. The Subject change leaves the body hash right, so only the header digest
# can catch it.
DAMAGE = [
    pytest.param(b"lunch on Friday", b"lunch on Fryday", VERIFY_BODY_HASH_MISMATCH,
                 id="one body byte"),
    pytest.param(b"Subject: Lunch", b"Subject: Munch", VERIFY_BAD_SIGNATURE,
                 id="one Subject byte"),
]


@pytest.mark.parametrize("old,new,want", DAMAGE)
@pytest.mark.parametrize("canon,algorithm,length", CASES)
def test_we_reject_damaged_dkimpy_signature(module, rsa_private_key_pem, load_message, zone_dns,
                                            canon, algorithm, length, old, new, want):
    signed = dkimpy_sign(load_message("plain.eml"), rsa_private_key_pem, canon, algorithm, length)
    assert module.verify(change_byte(signed, old, new), DOMAIN, SENDER) == want
