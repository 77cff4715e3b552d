# test_results.py -- cvdk verify --results: each signature's result as cvdk-milter writes it,
# judged by the engine built into cvdk, with no module loaded.
import re

import dkim
import pytest

from conftest import BUILT_IN_ENGINE, DOMAIN, MODULE, SELECTOR, VERDICT_ALONE, ed25519_seed, run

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


def test_dual_signed_mail_passes_here_and_not_for_the_module(keys, tmp_path):
    path = tmp_path / "dual.eml"
    signed = dual_signed(keys)
    path.write_bytes(signed)
    ed_b, rsa_b = b_prefixes(signed)
    got = run("verify", path, "--domain", DOMAIN, "--sender", SENDER, "--results",
              env=keys["env"])
    assert got.returncode == 0, got.stderr
    assert got.stdout.decode().splitlines() == [
        f"dkim=pass (256-bit ed25519 key) header.d={DOMAIN} header.s=ed header.i=@{DOMAIN} "
        f"header.a=ed25519-sha256 header.b={ed_b}",
        f"dkim=pass (2048-bit rsa key) header.d={DOMAIN} header.s={SELECTOR} header.i=@{DOMAIN} "
        f"header.a=rsa-sha256 header.b={rsa_b}",
    ]
    assert got.stderr.decode().splitlines() == [BUILT_IN_ENGINE]
    # The module reads the top field only, and rsa-sha256 and rsa-sha1 only: no pass from it,
    # and none of the engine's results beside its verdict.
    module = run("verify", path, "--domain", DOMAIN, "--sender", SENDER, env=keys["env"])
    assert (module.returncode, module.stdout) == (1, b"<RESULT>0</RESULT>\n")
    assert module.stderr.decode().splitlines() == [
        "cvdk: verdict 0 VerifyUnusable: malformed signature field, or undecodable b= or p= "
        "value", VERDICT_ALONE]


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
    assert got.returncode == 0, got.stderr
    assert got.stdout.decode().splitlines() == [
        f'dkim=fail reason="body hash did not verify" header.d={DOMAIN} '
        f"header.s={SELECTOR} header.i=@{DOMAIN} header.a=rsa-sha256 header.b={rsa_b}",
        f"dkim=pass (256-bit ed25519 key) header.d={DOMAIN} header.s=ed header.i=@{DOMAIN} "
        f"header.a=ed25519-sha256 header.b={ed_b}",
    ]
    assert got.stderr.decode().splitlines() == [BUILT_IN_ENGINE]


# The message as verify takes it: a file, standard input, bare LF line ends converted. The
# engine reads it in memory: no temporary folder, as no module needs a file.
MESSAGE_FORMS = [
    pytest.param("file", [], id="a file"),
    pytest.param("-", [], id="standard input"),
    pytest.param("-", ["--crlf"], id="standard input with bare LF, converted"),
]


@pytest.mark.parametrize("given,extra", MESSAGE_FORMS)
def test_a_pass_prints_the_results_and_the_engine_that_judged(keys, tmp_path, given, extra):
    field = dkim.sign(MESSAGE, SELECTOR.encode(), DOMAIN.encode(), keys["rsa"],
                      include_headers=HEADERS)
    path = tmp_path / "rsa.eml"
    path.write_bytes(field + MESSAGE)
    (rsa_b,) = b_prefixes(field + MESSAGE)
    text = field + MESSAGE
    stdin = text.replace(b"\r\n", b"\n") if extra else text
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    got = run("verify", path if given == "file" else "-", "--domain", DOMAIN, "--sender", SENDER,
              "--results", *extra, stdin=None if given == "file" else stdin,
              env=dict(keys["env"], TMPDIR=str(tmpdir)))
    assert got.returncode == 0, got.stderr
    assert list(tmpdir.iterdir()) == []
    assert got.stdout.decode().splitlines() == [
        f"dkim=pass (2048-bit rsa key) header.d={DOMAIN} header.s={SELECTOR} header.i=@{DOMAIN} "
        f"header.a=rsa-sha256 header.b={rsa_b}",
    ]
    assert got.stderr.decode().splitlines() == [BUILT_IN_ENGINE]
    without = run("verify", path, "--domain", DOMAIN, "--sender", SENDER, env=keys["env"])
    assert (without.returncode, without.stdout, without.stderr) == (0, b"<RESULT>1</RESULT>\n", b"")


# Unsigned mail is none; the author's policy is asked only with --author-policy, as the milter
# asks it only under author-policy yes (or on-fail reject), and never claims to be dkim-adsp.
@pytest.mark.parametrize("options,stdout", [
    pytest.param([], b"dkim=none\n", id="not asked"),
    pytest.param(["--author-policy"], b"dkim=none (author policy none)\n", id="asked"),
])
def test_unsigned_mail_is_none_and_the_policy_asked_only_when_told(keys, tmp_path, options,
                                                                   stdout):
    path = tmp_path / "unsigned.eml"
    path.write_bytes(MESSAGE)
    got = run("verify", path, "--domain", DOMAIN, "--sender", SENDER, "--results", *options,
              env=keys["env"])
    assert (got.returncode, got.stdout) == (1, stdout)
    assert got.stderr.decode().splitlines() == [BUILT_IN_ENGINE,
                                                "cvdk: outcome none: no signature passes"]


BANK_MESSAGE = MESSAGE.replace(b"Alice <alice@example.com>", b"Ceo <ceo@bank.example>")


def test_only_the_authors_signature_meets_its_policy(keys, published_key, tmp_path):
    # bank.example wants all its mail signed (o=-); the message From it carries a good
    # signature of example.com alone.
    zone = tmp_path / "bank.zone"
    zone.write_text(published_key.zone_file.read_text() +
                    '_policy._domainkey.bank.example. IN TXT "o=-"\n')
    env = {"CVDK_DNS": f"zone:{zone}"}
    field = dkim.sign(BANK_MESSAGE, SELECTOR.encode(), DOMAIN.encode(), keys["rsa"],
                      include_headers=HEADERS)
    path = tmp_path / "bank.eml"
    path.write_bytes(field + BANK_MESSAGE)
    (b,) = b_prefixes(field + BANK_MESSAGE)
    ids = f"header.d={DOMAIN} header.s={SELECTOR} header.i=@{DOMAIN} header.a=rsa-sha256"
    bank = ["--domain", "bank.example", "--sender", "ceo@bank.example", "--results"]
    got = run("verify", path, *bank, "--author-policy", env=env)
    assert got.returncode == 1
    assert got.stdout.decode().splitlines() == [
        f"dkim=pass (2048-bit rsa key, author policy fail: the domain signs all its mail) "
        f"{ids} header.b={b}"]
    assert got.stderr.decode().splitlines() == [
        BUILT_IN_ENGINE, "cvdk: outcome policy: no signature of bank.example passes, and its "
        "policy wants all its mail signed"]
    # Without --author-policy the policy is not asked: the other domain's pass stands.
    got = run("verify", path, *bank, env=env)
    assert (got.returncode, got.stdout.decode().splitlines()) == (
        0, [f"dkim=pass (2048-bit rsa key) {ids} header.b={b}"])
    # The module's verdict is the first signature's, whoever signed it.
    module = run("verify", path, "--domain", "bank.example", "--sender", "ceo@bank.example",
                 env=env)
    assert (module.returncode, module.stdout, module.stderr) == (0, b"<RESULT>1</RESULT>\n", b"")
    # Unsigned, the same mail breaks the policy for both.
    path.write_bytes(BANK_MESSAGE)
    got = run("verify", path, *bank, "--author-policy", env=env)
    assert (got.returncode, got.stdout) == (
        1, b"dkim=none (author policy fail: the domain signs all its mail)\n")
    module = run("verify", path, "--domain", "bank.example", "--sender", "ceo@bank.example",
                 env=env)
    assert (module.returncode, module.stdout) == (1, b"<RESULT>-9</RESULT>\n")


def test_author_policy_goes_with_results(keys, tmp_path):
    path = tmp_path / "unsigned.eml"
    path.write_bytes(MESSAGE)
    got = run("verify", path, "--domain", DOMAIN, "--sender", SENDER, "--author-policy",
              env=keys["env"])
    assert (got.returncode, got.stdout) == (2, b"")
    assert got.stderr.decode().splitlines()[0] == (
        "cvdk verify: --author-policy goes with --results: the module always asks the policy of "
        "unsigned mail")


# RFC 8301 3.1: rsa-sha1 is no pass for the milter's rules unless the administrator accepts it.
# The module's own verdict stays a pass either way; it is not asked.
RSA_SHA1_CASES = [
    pytest.param([], 'dkim=policy reason="rsa-sha1 is not accepted"', 1,
                 ["cvdk: outcome policy: no signature passes"], id="refused by default"),
    pytest.param(["--accept-rsa-sha1"], "dkim=pass (2048-bit rsa key)", 0, [],
                 id="accepted when asked"),
]


@pytest.mark.parametrize("options,result,status,outcome", RSA_SHA1_CASES)
def test_rsa_sha1_is_policy_unless_accepted(keys, tmp_path, options, result, status, outcome):
    field = dkim.sign(MESSAGE, SELECTOR.encode(), DOMAIN.encode(), keys["rsa"],
                      include_headers=HEADERS, signature_algorithm=b"rsa-sha1")
    assert b" a=rsa-sha1;" in field
    path = tmp_path / "sha1.eml"
    path.write_bytes(field + MESSAGE)
    (b,) = b_prefixes(field + MESSAGE)
    got = run("verify", path, "--domain", DOMAIN, "--sender", SENDER, "--results", *options,
              env=keys["env"])
    assert got.returncode == status, got.stderr
    assert got.stdout.decode().splitlines() == [
        f"{result} header.d={DOMAIN} header.s={SELECTOR} header.i=@{DOMAIN} "
        f"header.a=rsa-sha1 header.b={b}",
    ]
    assert got.stderr.decode().splitlines() == [BUILT_IN_ENGINE, *outcome]
    module = run("verify", path, "--domain", DOMAIN, "--sender", SENDER, env=keys["env"])
    assert (module.returncode, module.stdout, module.stderr) == (0, b"<RESULT>1</RESULT>\n", b"")


# The built-in engine's results are no module's: given --module, before or after the command,
# verify --results refuses to run at all rather than print them beside that module's name.
@pytest.mark.parametrize("placed", ["before", "after"])
def test_results_refuse_a_module(keys, tmp_path, placed):
    path = tmp_path / "rsa.eml"
    path.write_bytes(dkim.sign(MESSAGE, SELECTOR.encode(), DOMAIN.encode(), keys["rsa"],
                               include_headers=HEADERS) + MESSAGE)
    verify = ["verify", path, "--domain", DOMAIN, "--sender", SENDER, "--results"]
    args = ["--module", MODULE, *verify] if placed == "before" else [*verify, "--module", MODULE]
    got = run(*args, env=keys["env"])
    assert (got.returncode, got.stdout) == (2, b"")
    assert got.stderr.decode().splitlines() == [
        "cvdk verify: --results does not go with --module: the engine built into cvdk judges it, "
        "and no module is loaded", "Try 'cvdk verify --help' for more information."]
