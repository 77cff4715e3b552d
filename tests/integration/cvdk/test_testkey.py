# test_testkey.py -- cvdk testkey: the published record against the private key, one exit
# status per outcome.
import pathlib

import pytest

from conftest import DOMAIN, SELECTOR, run

KEYS = pathlib.Path(__file__).resolve().parents[2] / "data" / "keys"
MATCH, KEY_FILE, NO_RECORD, MISMATCH, LATER = 0, 1, 3, 4, 5


def txt(text):
    """A TXT record's data in a zone file: character strings of at most 255 bytes each."""
    return " ".join(f'"{text[at:at + 200]}"' for at in range(0, len(text), 200))


@pytest.fixture(scope="module")
def zone(tmp_path_factory, published_key, ed25519_key):
    """Records beside the session key's: an Ed25519 key of keygen's, and the shapes that fail."""
    directory = tmp_path_factory.mktemp("testkey")
    rsa_record = published_key.record.decode()
    rsa_p = rsa_record.split("p=", 1)[1]
    lines = [
        ed25519_key.zone_line,
        f"testing._domainkey.{DOMAIN}. IN TXT {txt(rsa_record + '; t=y')}",
        f'revoked._domainkey.{DOMAIN}. IN TXT "v=DKIM1; k=rsa; p="',
        f"edtype._domainkey.{DOMAIN}. IN TXT {txt('v=DKIM1; k=ed25519; p=' + rsa_p)}",
        f'garbled._domainkey.{DOMAIN}. IN TXT "v=DKIM1; k=rsa; p=bm90IGEga2V5"',
        f'note._domainkey.{DOMAIN}. IN TXT "google-site-verification=abc"',
        f'old._domainkey.{DOMAIN}. IN TXT "v=DKIM2; p=AAAA"',
    ]
    path = directory / "testkey.zone"
    path.write_text(published_key.zone_file.read_text() + "\n".join(lines) + "\n")
    return {"key": published_key.key_file, "ed_key": ed25519_key.key_file,
            "env": {"CVDK_DNS": f"zone:{path}"}, "directory": directory}


CASES = [
    pytest.param(SELECTOR, "key", MATCH,
                 "{selector}._domainkey.example.com: the key record matches {key} (rsa, 2048 bits)",
                 id="RSA key and its record"),
    pytest.param("ed", "ed_key", MATCH,
                 "ed._domainkey.example.com: the key record matches {key} (ed25519)",
                 id="Ed25519 key and its record"),
    pytest.param("testing", "key", MATCH,
                 "testing._domainkey.example.com: the key record matches {key} (rsa, 2048 bits); "
                 "it says t=y, so verifiers take a failure for no verdict", id="key in testing"),
    pytest.param(SELECTOR, "ed_key", MISMATCH,
                 "cvdk: the key record at {selector}._domainkey.example.com does not match {key}: "
                 "it says k=rsa, and the key file holds an Ed25519 key", id="Ed25519 key, RSA record"),
    pytest.param("edtype", "key", MISMATCH,
                 "cvdk: the key record at edtype._domainkey.example.com does not match {key}: it "
                 "says k=ed25519, and the key file holds an RSA key", id="RSA key, k=ed25519"),
    pytest.param("revoked", "key", MISMATCH,
                 "cvdk: the key record at revoked._domainkey.example.com does not match {key}: "
                 "its p= is empty: the key is revoked", id="revoked"),
    pytest.param("garbled", "key", MISMATCH,
                 "cvdk: the key record at garbled._domainkey.example.com does not match {key}: "
                 "its p= is no RSA public key (a DER SubjectPublicKeyInfo in base64)",
                 id="p= no key"),
    pytest.param("absent", "key", NO_RECORD,
                 "cvdk: no key record at absent._domainkey.example.com (no such name, or no TXT "
                 "record there)", id="no such name"),
    pytest.param("note", "key", NO_RECORD,
                 "cvdk: the TXT record at note._domainkey.example.com is no DKIM key record: it "
                 "has no p= tag", id="another TXT record"),
    pytest.param("old", "key", NO_RECORD,
                 "cvdk: the TXT record at old._domainkey.example.com is no DKIM key record: "
                 "v=DKIM2 is not DKIM1", id="another version"),
]


@pytest.mark.parametrize("selector,key_name,status,line", CASES)
def test_testkey_tells_each_outcome_apart(selector, key_name, status, line, zone):
    key = zone[key_name]
    got = run("testkey", DOMAIN, selector, key, env=zone["env"])
    assert got.returncode == status, got.stderr
    shown = (got.stdout if status == MATCH else got.stderr).decode()
    assert shown == line.format(selector=selector, key=key) + "\n"
    assert (got.stderr if status == MATCH else got.stdout) == b""


def test_another_rsa_key_does_not_match(zone):
    other = KEYS / "test2048.pem"
    got = run("testkey", DOMAIN, SELECTOR, other, env=zone["env"])
    assert got.returncode == MISMATCH
    assert got.stderr.decode() == (
        f"cvdk: the key record at {SELECTOR}._domainkey.{DOMAIN} does not match {other}: it "
        "publishes another RSA key (2048 bits)\n")


def test_a_zone_that_does_not_load_is_a_failure_for_now(zone):
    broken = zone["directory"] / "broken.zone"
    broken.write_text("$TTL 300\nbad IN NOSUCHTYPE x\n")
    got = run("testkey", DOMAIN, SELECTOR, zone["key"], env={"CVDK_DNS": f"zone:{broken}"})
    assert got.returncode == LATER
    assert got.stderr.decode().splitlines() == [
        f"cvdk: the lookup of {SELECTOR}._domainkey.{DOMAIN} failed for now; try again later",
        f"cvdk: zone file {broken}, line 2: Syntax error, could not parse the RR's rdata",
    ]


@pytest.mark.parametrize("key_name,line", [
    pytest.param("encrypted.pem", "{key} holds an encrypted key; keys are read without a pass "
                 "phrase", id="encrypted"),
    pytest.param("ec.pem", "{key} holds no RSA or Ed25519 private key (an EC or DSA key, a "
                 "certificate, or a public key?)", id="EC key"),
    pytest.param("absent.pem", "cannot read key file {key}: No such file or directory",
                 id="no file"),
])
def test_a_key_file_that_cannot_sign_is_named_before_any_lookup(key_name, line, zone):
    key = KEYS / key_name
    got = run("testkey", DOMAIN, SELECTOR, key, env={"CVDK_DNS": "zone:/nonexistent.zone"})
    assert got.returncode == KEY_FILE
    assert got.stderr.decode() == "cvdk: " + line.format(key=key) + "\n"
