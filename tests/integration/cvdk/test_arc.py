# test_arc.py -- cvdk arc-sign and arc-verify: files, standard input, statuses, the engine's line.
import os
import stat

import dkim
import pytest

from conftest import DOMAIN, SELECTOR, run

BUILT_IN_ARC = ("cvdk: ARC chain judged by the engine built into cvdk, under cvdk-milter's rules; "
                "no module was loaded")

MESSAGE = (
    b"Authentication-Results: mx.example.net; spf=pass smtp.mailfrom=example.com\r\n"
    b"Authentication-Results: other.example; dkim=fail\r\n"
    b"Authentication-Results: mx.example.net; dkim=pass header.d=example.com\r\n"
    b"From: Alice <alice@example.com>\r\n"
    b"To: Bob <bob@example.net>\r\n"
    b"Subject: Figures\r\n"
    b"\r\n"
    b"Hello Bob.\r\n"
)


def seal_args(key, message="-", authserv_id="mx.example.net"):
    return ["arc-sign", message, "--domain", DOMAIN, "--selector", SELECTOR, "--key",
            key.key_file, "--authserv-id", authserv_id]


def test_a_file_is_sealed_in_place_with_its_mode(published_key, tmp_path):
    path = tmp_path / "in a folder" / "message.eml"
    path.parent.mkdir()
    path.write_bytes(MESSAGE)
    path.chmod(0o640)
    done = run(*seal_args(published_key, path), env=published_key.dns_env)
    assert done.returncode == 0, done.stderr
    assert done.stdout == b""
    assert b"sealed instance i=1 with cv=none" in done.stderr
    assert b"no module was loaded" in done.stderr
    sealed = path.read_bytes()
    assert sealed.endswith(MESSAGE)
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    # The new set carries the results of mx.example.net alone, joined, and the ARC verdict.
    assert (b"ARC-Authentication-Results: i=1; mx.example.net; spf=pass "
            b"smtp.mailfrom=example.com; dkim=pass header.d=example.com; arc=none\r\n") in sealed
    assert sorted(os.listdir(path.parent)) == ["message.eml"]
    # A peer judges the seal, not only our own verifier.
    cv, _, reason = dkim.arc_verify(sealed, dnsfunc=published_key.txt_lookup)
    assert cv == b"pass", reason
    verified = run("arc-verify", path, env=published_key.dns_env)
    assert verified.returncode == 0, verified.stderr
    assert verified.stdout == b"cv=pass\noldest-pass=0\ni=1 ams=pass as=pass\n"
    assert verified.stderr.decode().splitlines()[0] == BUILT_IN_ARC


def test_standard_input_is_sealed_to_standard_output(published_key):
    once = run(*seal_args(published_key), stdin=MESSAGE, env=published_key.dns_env)
    assert once.returncode == 0, once.stderr
    assert once.stdout.endswith(MESSAGE) and once.stdout.startswith(b"ARC-Seal: i=1;")
    twice = run(*seal_args(published_key, authserv_id="list.example.net"),
                stdin=b"Authentication-Results: list.example.net; arc=pass\r\n" + once.stdout,
                env=published_key.dns_env)
    assert twice.returncode == 0, twice.stderr
    assert b"sealed instance i=2 with cv=pass" in twice.stderr
    cv, _, reason = dkim.arc_verify(twice.stdout, dnsfunc=published_key.txt_lookup)
    assert cv == b"pass", reason


@pytest.fixture
def chains(published_key):
    sealed = run(*seal_args(published_key), stdin=MESSAGE, env=published_key.dns_env).stdout
    assert sealed.startswith(b"ARC-Seal:")
    return {
        "unsealed": MESSAGE,
        "sealed": sealed,
        "changed after sealing": sealed.replace(b"Hello Bob.", b"Hello Eve."),
        "two instances 1": sealed.split(b"\r\n", 1)[0] + b"\r\n" + sealed,
    }


@pytest.mark.parametrize("chain,status,first,reason", [
    ("unsealed", 1, "cv=none", "cv=none: the message carries no ARC set"),
    ("sealed", 0, "cv=pass", None),
    ("changed after sealing", 1, "cv=fail",
     "cv=fail: the newest ARC-Message-Signature: body hash did not verify"),
    ("two instances 1", 1, "cv=fail", "cv=fail: more than one ARC-Seal of instance 1"),
])
def test_arc_verify_status_and_exit(published_key, chains, chain, status, first, reason):
    done = run("arc-verify", "-", stdin=chains[chain], env=published_key.dns_env)
    assert done.returncode == status, done.stderr
    assert done.stdout.decode().splitlines()[0] == first
    if reason:
        assert "cvdk: " + reason in done.stderr.decode()


@pytest.mark.parametrize("args,message", [
    (["arc-verify", "--module", "/nonexistent.so", "-"], "--module does not go with arc-verify"),
    (["arc-sign", "-", "--module", "/nonexistent.so", "--domain", DOMAIN, "--selector", "s",
      "--key", "k.pem", "--authserv-id", "mx"], "--module does not go with arc-sign"),
    (["arc-sign", "-", "--domain", DOMAIN, "--selector", "s", "--key", "k.pem"],
     "missing --authserv-id"),
    (["arc-sign", "-", "--domain", DOMAIN, "--selector", "s", "--key", "k.pem",
      "--authserv-id", "mx", "--algorithm", "rsa-sha1"], "bad --algorithm 'rsa-sha1'"),
    (["arc-sign", "-", "--domain", DOMAIN, "--selector", "s", "--key", "k.pem",
      "--authserv-id", "mx;x"], "bad --authserv-id"),
    (["arc-verify"], "missing MESSAGE"),
])
def test_usage_errors(args, message):
    done = run(*args, stdin=MESSAGE)
    assert done.returncode == 2
    assert message in done.stderr.decode()


def test_a_refused_seal_leaves_the_file_as_it_was(published_key, tmp_path):
    path = tmp_path / "message.eml"
    # No empty line: no end of the header block to seal up to.
    path.write_bytes(b"From: a@example.com\r\nSubject: x\r\n")
    done = run(*seal_args(published_key, path), env=published_key.dns_env)
    assert done.returncode == 1
    assert b"is unchanged" in done.stderr
    assert path.read_bytes() == b"From: a@example.com\r\nSubject: x\r\n"
    assert os.listdir(tmp_path) == ["message.eml"]


def test_an_ed25519_key_seals_only_when_asked_by_name(ed25519_key, tmp_path):
    zone = tmp_path / "ed.zone"
    zone.write_text("$TTL 300\n" + ed25519_key.zone_line + "\n")
    env = {"CVDK_DNS": "zone:" + str(zone)}
    args = ["arc-sign", "-", "--domain", DOMAIN, "--selector", "ed", "--key",
            ed25519_key.key_file, "--authserv-id", "mx.example.net"]
    refused = run(*args, stdin=MESSAGE, env=env)
    assert refused.returncode == 1
    assert b"--algorithm ed25519-sha256" in refused.stderr
    assert refused.stdout == b""
    sealed = run(*args, "--algorithm", "ed25519-sha256", stdin=MESSAGE, env=env)
    assert sealed.returncode == 0, sealed.stderr
    assert b"a=ed25519-sha256;" in sealed.stdout
    verified = run("arc-verify", "-", stdin=sealed.stdout, env=env)
    assert verified.returncode == 0, verified.stderr
    assert verified.stdout.startswith(b"cv=pass\n")
