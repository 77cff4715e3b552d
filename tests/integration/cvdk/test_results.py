# test_results.py -- cvdk verify --results: each signature's result as cvdk-milter writes it.
import re

import dkim
import pytest

from conftest import DOMAIN, SELECTOR, ed25519_seed, run

SENDER = "alice@example.com"
MESSAGE = (b"From: Alice <alice@example.com>\r\n"
           b"To: Bob <bob@example.org>\r\n"
           b"Subject: Signed twice\r\n"
           b"Date: Tue, 22 Dec 2026 10:00:00 +0000\r\n"
           b"\r\n"
           b"One message, an Ed25519 and an RSA signature.\r\n")
HEADERS = [b"from", b"to", b"subject", b"date"]


@pytest.fixture(scope="module")
def keys(tmp_path_factory, published_key, ed25519_key):
    """An Ed25519 key beside the session's RSA key, both published in one zone file."""
    zone = tmp_path_factory.mktemp("results") / "both.zone"
    zone.write_text(published_key.zone_file.read_text() + ed25519_key.zone_line + "\n")
    return {"rsa": published_key.key_file.read_bytes(),
            "ed_seed": ed25519_seed(ed25519_key.key_file), "env": {"CVDK_DNS": f"zone:{zone}"}}


def dual_signed(keys, message=MESSAGE):
    """Ed25519 over RSA, as RFC 8463 recommends and cvdk-milter signs: the RSA field first,
    then the Ed25519 one on top of it, both by dkimpy."""
    rsa = dkim.sign(message, SELECTOR.encode(), DOMAIN.encode(), keys["rsa"],
                    include_headers=HEADERS)
    ed = dkim.sign(rsa + message, b"ed", DOMAIN.encode(), keys["ed_seed"],
                   signature_algorithm=b"ed25519-sha256", include_headers=HEADERS)
    return ed + rsa + message


# RFC 2045's tspecials: a value holding one ('/' and '=' of base64) is written as a quoted-string.
TSPECIALS = set('()<>@,;:\\"/[]?=')


def b_prefixes(message):
    """The first 8 characters of each b= value, top to bottom: header.b as RFC 6008 has it, in
    the form RFC 8601 writes it (quoted when it is no token)."""
    prefixes = [re.sub(rb"\s", b"", value)[:8].decode()
                for value in re.findall(rb"[; ]b=([^;]+)", message.split(b"\r\n\r\n")[0])]
    return [f'"{p}"' if TSPECIALS & set(p) else p for p in prefixes]


def test_dual_signed_mail_shows_two_passes_the_module_cannot_see(keys, tmp_path):
    path = tmp_path / "dual.eml"
    signed = dual_signed(keys)
    path.write_bytes(signed)
    ed_b, rsa_b = b_prefixes(signed)
    got = run("verify", path, "--domain", DOMAIN, "--sender", SENDER, "--results",
              env=keys["env"])
    # The module reads the top field only, and rsa-sha256 and rsa-sha1 only: no pass from it.
    assert (got.returncode, got.stdout) == (1, b"<RESULT>0</RESULT>\n")
    assert got.stderr.decode().splitlines() == [
        f"dkim=pass (verdict 1) header.d={DOMAIN} header.s=ed header.i=@{DOMAIN} "
        f"header.a=ed25519-sha256 header.b={ed_b}",
        f"dkim=pass (verdict 1) header.d={DOMAIN} header.s={SELECTOR} header.i=@{DOMAIN} "
        f"header.a=rsa-sha256 header.b={rsa_b}",
        "dkim-adsp=pass",
        "cvdk: verdict 0 VerifyUnusable: malformed signature field, or undecodable b= or p= "
        "value",
        "cvdk: the first DKIM-Signature field was refused before any lookup: unsupported "
        "algorithm ed25519-sha256",
    ]


def test_each_signature_gets_its_own_reason(keys, tmp_path):
    # The RSA signature is made for another body, the Ed25519 one for this one.
    rsa = dkim.sign(MESSAGE.replace(b"One message", b"Another message"), SELECTOR.encode(),
                    DOMAIN.encode(), keys["rsa"], include_headers=HEADERS)
    ed = dkim.sign(MESSAGE, b"ed", DOMAIN.encode(), keys["ed_seed"],
                   signature_algorithm=b"ed25519-sha256", include_headers=HEADERS)
    signed = rsa + ed + MESSAGE
    path = tmp_path / "mixed.eml"
    path.write_bytes(signed)
    rsa_b, ed_b = b_prefixes(signed)
    got = run("verify", path, "--domain", DOMAIN, "--sender", SENDER, "--results",
              env=keys["env"])
    assert (got.returncode, got.stdout) == (1, b"<RESULT>-5</RESULT>\n")
    assert got.stderr.decode().splitlines()[:3] == [
        f'dkim=fail (verdict -5) reason="body hash did not verify" header.d={DOMAIN} '
        f"header.s={SELECTOR} header.i=@{DOMAIN} header.a=rsa-sha256 header.b={rsa_b}",
        f"dkim=pass (verdict 1) header.d={DOMAIN} header.s=ed header.i=@{DOMAIN} "
        f"header.a=ed25519-sha256 header.b={ed_b}",
        "dkim-adsp=pass",
    ]


def test_a_pass_prints_the_results_and_nothing_else(keys, tmp_path):
    field = dkim.sign(MESSAGE, SELECTOR.encode(), DOMAIN.encode(), keys["rsa"],
                      include_headers=HEADERS)
    path = tmp_path / "rsa.eml"
    path.write_bytes(field + MESSAGE)
    (rsa_b,) = b_prefixes(field + MESSAGE)
    got = run("verify", path, "--domain", DOMAIN, "--sender", SENDER, "--results",
              env=keys["env"])
    assert (got.returncode, got.stdout) == (0, b"<RESULT>1</RESULT>\n")
    assert got.stderr.decode().splitlines() == [
        f"dkim=pass (verdict 1) header.d={DOMAIN} header.s={SELECTOR} header.i=@{DOMAIN} "
        f"header.a=rsa-sha256 header.b={rsa_b}",
        "dkim-adsp=pass",
    ]
    without = run("verify", path, "--domain", DOMAIN, "--sender", SENDER, env=keys["env"])
    assert (without.returncode, without.stdout, without.stderr) == (0, b"<RESULT>1</RESULT>\n", b"")


def test_unsigned_mail_is_none_with_the_policy_result(keys, tmp_path):
    path = tmp_path / "unsigned.eml"
    path.write_bytes(MESSAGE)
    got = run("verify", path, "--domain", DOMAIN, "--sender", SENDER, "--results",
              env=keys["env"])
    assert (got.returncode, got.stdout) == (1, b"<RESULT>2</RESULT>\n")
    assert got.stderr.decode().splitlines()[:2] == ["dkim=none", "dkim-adsp=none (policy 2)"]


# RFC 8301 3.1: rsa-sha1 is no pass for the milter's rules unless the administrator accepts it.
# The module's own verdict (and so the exit status) stays a pass either way.
RSA_SHA1_CASES = [
    pytest.param([], 'dkim=policy (verdict 0) reason="rsa-sha1 is not accepted"',
                 "dkim-adsp=none (policy 2)", id="refused by default"),
    pytest.param(["--accept-rsa-sha1"], "dkim=pass (verdict 1)", "dkim-adsp=pass",
                 id="accepted when asked"),
]


@pytest.mark.parametrize("options,result,adsp", RSA_SHA1_CASES)
def test_rsa_sha1_is_policy_unless_accepted(keys, tmp_path, options, result, adsp):
    field = dkim.sign(MESSAGE, SELECTOR.encode(), DOMAIN.encode(), keys["rsa"],
                      include_headers=HEADERS, signature_algorithm=b"rsa-sha1")
    assert b" a=rsa-sha1;" in field
    path = tmp_path / "sha1.eml"
    path.write_bytes(field + MESSAGE)
    (b,) = b_prefixes(field + MESSAGE)
    got = run("verify", path, "--domain", DOMAIN, "--sender", SENDER, "--results", *options,
              env=keys["env"])
    assert (got.returncode, got.stdout) == (0, b"<RESULT>1</RESULT>\n")
    assert got.stderr.decode().splitlines() == [
        f"{result} header.d={DOMAIN} header.s={SELECTOR} header.i=@{DOMAIN} "
        f"header.a=rsa-sha1 header.b={b}",
        adsp,
    ]
