# test_filters_and_reasons.py -- where users trip: filters on standard input, bare LF in verify,
# and the reasons cvdk names instead of "the module refused", and where it finds them.
import os
import pathlib
import shutil

import dkim
import pytest

from conftest import BUILT_IN_ENGINE, DOMAIN, SELECTOR, VERDICT_ALONE, files_in, run

KEYS = pathlib.Path(__file__).resolve().parents[2] / "data" / "keys"
SENDER = "alice@example.com"
CRLF_MESSAGE = (b"From: Alice <alice@example.com>\r\n"
                b"To: Bob <bob@example.org>\r\n"
                b"Subject: Filters\r\n"
                b"\r\n"
                b"piped through\r\n")
LF_MESSAGE = CRLF_MESSAGE.replace(b"\r\n", b"\n")
SIGN = ["--domain", DOMAIN, "--selector", SELECTOR]
VERIFY = ["--domain", DOMAIN, "--sender", SENDER]


@pytest.fixture
def scratch_env(tmp_path, published_key):
    """The key's zone, and a TMPDIR of the test's own, to see that filters leave nothing there."""
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    return dict(published_key.dns_env, TMPDIR=str(tmpdir)), tmpdir


@pytest.mark.parametrize("given,extra", [
    pytest.param(CRLF_MESSAGE, [], id="CR LF as it is"),
    pytest.param(LF_MESSAGE, ["--crlf"], id="bare LF converted"),
])
def test_sign_dash_is_a_filter(given, extra, scratch_env, published_key):
    env, tmpdir = scratch_env
    got = run("sign", "-", *SIGN, "--key", published_key.key_file, *extra, stdin=given, env=env)
    assert got.returncode == 0, got.stderr
    assert got.stderr == b""
    assert got.stdout.startswith(b"DKIM-Signature: v=1; c=simple; h=")
    assert got.stdout.endswith(CRLF_MESSAGE)
    assert dkim.verify(got.stdout, dnsfunc=published_key.txt_lookup)
    assert list(tmpdir.iterdir()) == []

    verified = run("verify", "-", *VERIFY, stdin=got.stdout, env=env)
    assert (verified.returncode, verified.stdout, verified.stderr) == (0, b"<RESULT>1</RESULT>\n",
                                                                      b"")
    assert list(tmpdir.iterdir()) == []


def test_sign_dash_refuses_bare_lf_without_crlf(scratch_env, published_key):
    env, tmpdir = scratch_env
    got = run("sign", "-", *SIGN, "--key", published_key.key_file, stdin=LF_MESSAGE, env=env)
    assert (got.returncode, got.stdout) == (1, b"")
    assert got.stderr == (b"cvdk: standard input has bare LF line ends; the module needs CR LF "
                          b"(use --crlf to convert)\n")
    assert list(tmpdir.iterdir()) == []


def signed_file(tmp_path, published_key, name="m.eml"):
    path = tmp_path / name
    path.write_bytes(CRLF_MESSAGE)
    got = run("sign", path, *SIGN, "--key", published_key.key_file)
    assert got.returncode == 0, got.stderr
    return path


def test_verify_names_bare_lf_and_crlf_verifies_a_copy(tmp_path, scratch_env, published_key):
    env, tmpdir = scratch_env
    path = signed_file(tmp_path, published_key)
    lf_text = path.read_bytes().replace(b"\r\n", b"\n")
    path.write_bytes(lf_text)
    refused = run("verify", path, *VERIFY, env=env)
    assert (refused.returncode, refused.stdout) == (1, b"")
    assert refused.stderr == (f"cvdk: {path} has bare LF line ends; the module needs CR LF (use "
                              f"--crlf to convert)\n").encode()
    converted = run("verify", path, *VERIFY, "--crlf", env=env)
    assert (converted.returncode, converted.stdout, converted.stderr) == (
        0, b"<RESULT>1</RESULT>\n", b"")
    assert path.read_bytes() == lf_text
    assert list(tmpdir.iterdir()) == []


def test_verify_refuses_a_nul_byte(tmp_path, published_key):
    path = signed_file(tmp_path, published_key)
    path.write_bytes(path.read_bytes() + b"\0hidden")
    got = run("verify", path, *VERIFY, env=published_key.dns_env)
    assert (got.returncode, got.stdout) == (1, b"")
    assert got.stderr == (f"cvdk: {path} holds a NUL byte; the module would verify only the "
                          f"text before it\n").encode()


def test_verify_of_a_missing_file_says_so(tmp_path, published_key):
    got = run("verify", tmp_path / "absent.eml", *VERIFY, env=published_key.dns_env)
    assert (got.returncode, got.stdout) == (1, b"")
    assert got.stderr == f"cvdk: cannot read {tmp_path / 'absent.eml'}: No such file or directory\n".encode()


def test_zone_file_error_is_named_by_the_engine_built_in(tmp_path, published_key):
    # The module answers every lookup from a zone that does not load with a temporary failure
    # and says no more; --results, judged by the engine built into cvdk, names the file's line.
    path = signed_file(tmp_path, published_key)
    zone = tmp_path / "broken.zone"
    zone.write_text(published_key.zone_file.read_text() + "oops IN TXT (\n")
    module = run("verify", path, *VERIFY, env={"CVDK_DNS": f"zone:{zone}"})
    assert (module.returncode, module.stdout) == (1, b"<RESULT>-1</RESULT>\n")
    assert module.stderr.decode().splitlines() == [
        "cvdk: verdict -1 VerifyTempError: a DNS lookup failed temporarily", VERDICT_ALONE]
    got = run("verify", path, *VERIFY, "--results", env={"CVDK_DNS": f"zone:{zone}"})
    assert got.returncode == 1
    assert got.stdout.decode().splitlines()[0].startswith(
        f'dkim=temperror reason="key record lookup failed for now" '
        f"header.d={DOMAIN} header.s={SELECTOR}")
    assert got.stderr.decode().splitlines() == [
        BUILT_IN_ENGINE,
        "cvdk: outcome temperror: no signature passes",
        f"cvdk: zone file {zone}, line 3: Syntax error, value expected",
    ]
    missing = run("verify", path, *VERIFY, "--results",
                  env={"CVDK_DNS": f"zone:{tmp_path / 'none.zone'}"})
    assert missing.stderr.decode().splitlines()[-1] == (
        f"cvdk: zone file {tmp_path / 'none.zone'} cannot be opened: No such file or directory")


def as_nobody():
    """Runs the child as nobody when the tests run as root, for whom every folder is writable."""
    if os.geteuid() != 0:
        return None
    return lambda: (os.setgid(65534), os.setuid(65534))


def test_sign_into_a_folder_it_cannot_write_names_the_folder(published_key, open_folder):
    # The user nobody runs the copy of cvdk in a folder it can reach wherever the checkout lies,
    # with the key copied there too; the message lies in a folder of that one it cannot write.
    top = open_folder.path
    key = open_folder.copy(published_key.key_file, "key.pem")
    folder = top / "mail"
    folder.mkdir()
    message = folder / "m.eml"
    message.write_bytes(CRLF_MESSAGE)
    os.chmod(message, 0o644)
    os.chmod(folder, 0o555)
    try:
        got = run("sign", message, *SIGN, "--key", key, preexec_fn=as_nobody(),
                  program=top / "cvdk", cwd=top)
        assert (got.returncode, got.stdout) == (1, b"")
        assert got.stderr == (f"cvdk: cannot create files in {folder}, where the signed copy of "
                              f"{message} is written: Permission denied; {message} is "
                              f"unchanged\n").encode()
        assert message.read_bytes() == CRLF_MESSAGE
    finally:
        os.chmod(folder, 0o755)


# Reasons for keys the module cannot sign with, named before or after it refuses.
KEY_CASES = [
    pytest.param(None, "key file {key} is a directory, not a PEM file", id="key path is a folder"),
    pytest.param("ed25519.pem", "the module could not sign {msg}: {key} holds an Ed25519 key; the "
                 "module signs with RSA keys only (cvdk-milter signs with Ed25519 keys too); {msg} "
                 "is unchanged", id="Ed25519 key"),
    pytest.param("encrypted.pem", "the module could not sign {msg}: {key} holds an encrypted key; "
                 "keys are read without a pass phrase; {msg} is unchanged", id="encrypted key"),
    pytest.param("test512.pem", "the module could not sign {msg}: {key} holds a 512-bit RSA key; "
                 "keys of fewer than 1024 bits are refused; {msg} is unchanged", id="512-bit key"),
]


@pytest.mark.parametrize("key_name,reason", KEY_CASES)
def test_sign_names_what_is_wrong_with_the_key(key_name, reason, tmp_path):
    key = KEYS / key_name if key_name else tmp_path / "keys"
    if not key_name:
        key.mkdir()
    message = tmp_path / "m.eml"
    message.write_bytes(CRLF_MESSAGE)
    got = run("sign", message, *SIGN, "--key", key)
    assert (got.returncode, got.stdout) == (1, b"")
    assert got.stderr.decode() == "cvdk: " + reason.format(key=key, msg=message) + "\n"
    assert message.read_bytes() == CRLF_MESSAGE
    assert sorted(files_in(tmp_path)) == (["keys", "m.eml"] if not key_name else ["m.eml"])


@pytest.mark.parametrize("given", [
    pytest.param(b"From: a@example.com\r\nSubject: no body\r\n", id="header fields only"),
    pytest.param(b"From: a@example.com\r\nSubject: no body", id="not even a last line end"),
])
def test_sign_names_a_message_without_a_body(given, tmp_path, published_key):
    message = tmp_path / "m.eml"
    message.write_bytes(given)
    got = run("sign", message, *SIGN, "--key", published_key.key_file)
    assert (got.returncode, got.stdout) == (1, b"")
    assert got.stderr == (f"cvdk: {message} has no body: no empty line follows its header fields "
                          f"(a message is header fields, an empty line, then the body, which may "
                          f"be empty)\n").encode()
    assert message.read_bytes() == given


@pytest.mark.parametrize("message_name", [
    pytest.param("-", id="standard input, verified from a scratch folder"),
    pytest.param("mail/signed.eml", id="a file in another folder"),
])
def test_relative_zone_path_holds_wherever_cvdk_works(message_name, tmp_path, published_key):
    # cvdk changes directory around the request; a zone named relative to where it was started
    # must still be the one the module reads.
    shutil.copy(published_key.zone_file, tmp_path / "keys.zone")
    signed = run("sign", "-", *SIGN, "--key", published_key.key_file, stdin=CRLF_MESSAGE)
    assert signed.returncode == 0, signed.stderr
    (tmp_path / "mail").mkdir()
    (tmp_path / "mail" / "signed.eml").write_bytes(signed.stdout)
    got = run("verify", message_name, *VERIFY, cwd=tmp_path,
              stdin=signed.stdout if message_name == "-" else None,
              env={"CVDK_DNS": "zone:keys.zone"})
    assert (got.returncode, got.stdout, got.stderr) == (0, b"<RESULT>1</RESULT>\n", b"")
