# test_sign_verify.py -- cvdk sign, verify and request against the module, with a zone-file key.
import os
import stat

import dkim
import pytest

from conftest import DOMAIN, OTHER_MODULE, SELECTOR, VERDICT_ALONE, files_in, run

MESSAGE = (b"From: Alice <alice@example.com>\r\n"
           b"To: Bob <bob@example.org>\r\n"
           b"Subject: Quarterly figures\r\n"
           b"Date: Mon, 22 Dec 2025 10:00:00 +0000\r\n"
           b"Message-ID: <figures-1@example.com>\r\n"
           b"\r\n"
           b"Hello Bob,\r\n"
           b"\r\n"
           b"the figures are attached.  \r\n"
           b"\r\n"
           b"\r\n")

SENDER = "alice@example.com"


def sign_args(path, key_file, *extra):
    return ["sign", path, "--domain", DOMAIN, "--selector", SELECTOR, "--key", key_file, *extra]


def verify(path, published_key):
    return run("verify", path, "--domain", DOMAIN, "--sender", SENDER, env=published_key.dns_env)


def signature_field(stdout):
    """The field in a SIGN reply as cvdk prints it: the reply unchanged, then a line end."""
    assert stdout.startswith(b"<SIGNATURE>") and stdout.endswith(b"\r\n</SIGNATURE>\n"), stdout
    return stdout[len(b"<SIGNATURE>"):-len(b"</SIGNATURE>\n")]


def write_message(directory, contents, name="msg.eml"):
    (directory / "mail").mkdir(exist_ok=True)
    path = directory / "mail" / name
    path.write_bytes(contents)
    return path


# Refused before the module is loaded: the message and its directory stay exactly as they were.
REFUSED_CASES = [
    pytest.param(b"From: a@example.com\nSubject: x\n\nbody\n", [],
                 "has bare LF line ends; the module needs CR LF (use --crlf to convert)",
                 id="bare LF throughout"),
    pytest.param(MESSAGE + b"one more line\n", [],
                 "has bare LF line ends; the module needs CR LF (use --crlf to convert)",
                 id="one bare LF at the end"),
    pytest.param(MESSAGE.replace(b"Bob,", b"Bob\0,"), [],
                 "holds a NUL byte; the module cannot sign it without losing data", id="NUL byte"),
    pytest.param(MESSAGE.replace(b"Bob,", b"Bob\0,"), ["--crlf"],
                 "holds a NUL byte; the module cannot sign it without losing data", id="NUL byte with --crlf"),
    pytest.param(MESSAGE.replace(b"Bob,", b"Bob,\rBob"), ["--crlf"],
                 "holds a CR that no LF follows, which readers take in different ways; the "
                 "module signs no such message", id="lone CR, even with --crlf"),
]


@pytest.mark.parametrize("contents,extra,reason", REFUSED_CASES)
def test_sign_refuses_a_message_the_module_would_garble(contents, extra, reason, tmp_path,
                                                         published_key):
    path = write_message(tmp_path, contents)
    got = run(*sign_args("mail/msg.eml", published_key.key_file, *extra), cwd=tmp_path)
    assert got.returncode == 1
    assert got.stdout == b""
    assert got.stderr == f"cvdk: mail/msg.eml {reason}\n".encode()
    assert path.read_bytes() == contents
    assert files_in(path.parent) == ["msg.eml"]


def test_sign_refuses_while_a_file_stands_under_the_temporary_name(tmp_path, published_key):
    # "_NAME" may be an interrupted SIGN's leftover or anybody's file, and a module that follows
    # the interface to the letter empties and deletes it: cvdk says so and touches neither file.
    # (This module would go round it, as the request below shows; cvdk refuses whatever module
    # it loads.)
    path = write_message(tmp_path, MESSAGE)
    (path.parent / "_msg.eml").write_bytes(b"left by an interrupted command\n")
    got = run(*sign_args("mail/msg.eml", published_key.key_file), cwd=tmp_path)
    assert got.returncode == 1
    assert got.stdout == b""
    assert got.stderr.decode() == (
        "cvdk: mail/_msg.eml already exists, and the module writes the signed copy of "
        "mail/msg.eml under that name first (left by a sign that was cut short?); move it away "
        "or remove it, then sign again\n")
    assert path.read_bytes() == MESSAGE
    assert (path.parent / "_msg.eml").read_bytes() == b"left by an interrupted command\n"

    request = (f"<COMMAND>SIGN</COMMAND><FILENAME>msg.eml</FILENAME><DOMAIN>{DOMAIN}</DOMAIN>"
               f"<SELECTOR>{SELECTOR}</SELECTOR><KEYFILE>{published_key.key_file}</KEYFILE>")
    passed_on = run("request", request, cwd=path.parent)
    assert passed_on.returncode == 0, passed_on.stderr
    assert path.read_bytes().endswith(MESSAGE)
    assert (path.parent / "_msg.eml").read_bytes() == b"left by an interrupted command\n"
    assert files_in(path.parent) == ["_msg.eml", "msg.eml"]


def test_sign_without_a_readable_key_touches_nothing(tmp_path):
    path = write_message(tmp_path, MESSAGE)
    got = run(*sign_args(path, tmp_path / "absent.pem"))
    assert got.returncode == 1
    assert got.stderr.decode().startswith(f"cvdk: cannot open key file {tmp_path / 'absent.pem'}: ")
    assert path.read_bytes() == MESSAGE


# The second line of the field as the signer lays it out: d=, s=, then i= and l= when given, a=.
SIGN_CASES = [
    pytest.param([], b"DKIM-Signature: v=1; c=simple; h=",
                 b" d=example.com; s=cvdk2048; a=rsa-sha256;", id="module defaults"),
    pytest.param(["--header-canon", "relaxed", "--body-canon=relaxed"], b"DKIM-Signature: v=1; c=relaxed/relaxed; h=",
                 b" d=example.com; s=cvdk2048; a=rsa-sha256;", id="relaxed both"),
    pytest.param(["--header-canon", "relaxed", "--body-canon", "simple"], b"DKIM-Signature: v=1; c=relaxed; h=",
                 b" d=example.com; s=cvdk2048; a=rsa-sha256;", id="relaxed headers"),
    pytest.param(["--body-canon", "relaxed"], b"DKIM-Signature: v=1; c=simple/relaxed; h=",
                 b" d=example.com; s=cvdk2048; a=rsa-sha256;", id="relaxed body"),
    pytest.param(["--algorithm", "rsa-sha1"], b"DKIM-Signature: v=1; c=simple; h=",
                 b" d=example.com; s=cvdk2048; a=rsa-sha1;", id="rsa-sha1"),
    pytest.param(["--identity", "alice@Example.COM"], b"DKIM-Signature: v=1; c=simple; h=",
                 b" d=example.com; s=cvdk2048; i=alice@Example.COM; a=rsa-sha256;", id="identity"),
    pytest.param(["--max-length", "20", "--algorithm=rsa-sha256"], b"DKIM-Signature: v=1; c=simple; h=",
                 b" d=example.com; s=cvdk2048; l=20; a=rsa-sha256;", id="body length limit"),
]


@pytest.mark.parametrize("extra,first_line_start,second_line", SIGN_CASES)
def test_signed_message_verifies_here_and_with_dkimpy(extra, first_line_start, second_line,
                                                       tmp_path, published_key):
    path = write_message(tmp_path, MESSAGE)
    signed = run(*sign_args("mail/msg.eml", published_key.key_file, *extra), cwd=tmp_path)
    assert signed.returncode == 0, signed.stderr
    assert signed.stderr == b""
    field = signature_field(signed.stdout)
    lines = field.split(b"\r\n")
    assert lines[0].startswith(first_line_start)
    assert lines[1] == second_line
    assert lines[2].startswith(b" bh=") and lines[3].startswith(b" b=")
    assert path.read_bytes() == field + MESSAGE
    assert files_in(path.parent) == ["msg.eml"]

    verified = verify(path, published_key)
    assert (verified.returncode, verified.stdout, verified.stderr) == (0, b"<RESULT>1</RESULT>\n", b"")
    assert dkim.verify(path.read_bytes(), dnsfunc=published_key.txt_lookup)


def test_4096_bit_key_from_keygen_signs_and_verifies(tmp_path):
    # Its PEM text is over 3 KiB, and its record takes three character strings in the zone.
    key_file = tmp_path / "big.pem"
    made = run("keygen", "--out", key_file, "--bits", "4096", "--selector", "big", "--domain", DOMAIN)
    assert made.returncode == 0, made.stderr
    zone_file = tmp_path / "big.zone"
    zone_file.write_text("$TTL 300\n" + made.stdout.decode().splitlines()[1] + "\n")
    path = write_message(tmp_path, MESSAGE)
    signed = run("sign", path, "--domain", DOMAIN, "--selector", "big", "--key", key_file,
                 "--body-canon", "relaxed")
    assert signed.returncode == 0, signed.stderr
    got = run("verify", path, "--domain", DOMAIN, "--sender", SENDER,
              env={"CVDK_DNS": f"zone:{zone_file}"})
    assert (got.returncode, got.stdout) == (0, b"<RESULT>1</RESULT>\n")


# Verdicts other than pass: exit 1, the reply on stdout, the verdict's name on stderr, and where
# the reasons are, as the module gives none.
def change_body(message):
    return message.replace(b"attached.", b"attached!")


def change_subject(message):
    return message.replace(b"Quarterly figures", b"Quarterly figures (corrected)")


FAILED_VERDICT_CASES = [
    pytest.param(SELECTOR, change_body, b"-5",
                 "verdict -5 VerifyBodyHashMismatch: the body hash differs", id="body changed"),
    pytest.param(SELECTOR, change_subject, b"-6",
                 "verdict -6 VerifyBadSignature: the signature does not verify under the key",
                 id="signed header changed"),
    pytest.param("unpublished", lambda m: m, b"-2",
                 "verdict -2 VerifyPermError: no key record (or no user policy record)",
                 id="selector not in the zone"),
]


@pytest.mark.parametrize("selector,tamper,verdict,reason", FAILED_VERDICT_CASES)
def test_verify_names_a_failed_verdict(selector, tamper, verdict, reason, tmp_path, published_key):
    path = write_message(tmp_path, MESSAGE)
    signed = run("sign", path, "--domain", DOMAIN, "--selector", selector, "--key",
                 published_key.key_file)
    assert signed.returncode == 0, signed.stderr
    path.write_bytes(tamper(path.read_bytes()))
    got = verify(path, published_key)
    assert got.returncode == 1
    assert got.stdout == b"<RESULT>" + verdict + b"</RESULT>\n"
    assert got.stderr.decode().splitlines() == [f"cvdk: {reason}", VERDICT_ALONE]


def test_unsigned_message_without_policy_is_neutral(tmp_path, published_key):
    path = write_message(tmp_path, MESSAGE)
    got = verify(path, published_key)
    assert (got.returncode, got.stdout) == (1, b"<RESULT>2</RESULT>\n")
    assert got.stderr.decode().startswith("cvdk: verdict 2 VerifyNeutral: ")


DKIMPY_CANONS = [
    pytest.param((b"relaxed", b"relaxed"), id="relaxed/relaxed"),
    pytest.param((b"simple", b"simple"), id="simple/simple"),
]


@pytest.mark.parametrize("canonicalize", DKIMPY_CANONS)
def test_message_signed_by_dkimpy_verifies(canonicalize, tmp_path, published_key):
    field = dkim.sign(MESSAGE, SELECTOR.encode(), DOMAIN.encode(),
                      published_key.key_file.read_bytes(), canonicalize=canonicalize,
                      include_headers=[b"from", b"to", b"subject", b"date"])
    path = write_message(tmp_path, field + MESSAGE)
    got = verify(path, published_key)
    assert (got.returncode, got.stdout, got.stderr) == (0, b"<RESULT>1</RESULT>\n", b"")


# Bare LF line ends, a lone CR in the body (kept as it is) and the same message in CR LF form.
LF_MESSAGE = (b"From: Alice <alice@example.com>\n"
              b"To: Bob <bob@example.org>\r\n"
              b"Subject: Line ends\n"
              b"\n"
              b"first line\n"
              b"second\n")
CRLF_MESSAGE = (b"From: Alice <alice@example.com>\r\n"
                b"To: Bob <bob@example.org>\r\n"
                b"Subject: Line ends\r\n"
                b"\r\n"
                b"first line\r\n"
                b"second\r\n")


def test_crlf_signs_a_converted_copy_and_puts_it_in_place(tmp_path, published_key):
    path = write_message(tmp_path, LF_MESSAGE)
    os.chmod(path, 0o640)
    got = run(*sign_args(path, published_key.key_file, "--crlf"))
    assert got.returncode == 0, got.stderr
    assert path.read_bytes() == signature_field(got.stdout) + CRLF_MESSAGE
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert files_in(path.parent) == ["msg.eml"]
    assert verify(path, published_key).returncode == 0


BAD_KEY = b"-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n"


@pytest.mark.parametrize("contents,extra", [
    pytest.param(MESSAGE, [], id="as given"),
    pytest.param(LF_MESSAGE, ["--crlf"], id="converted copy"),
])
def test_failed_signing_leaves_the_message_byte_for_byte(contents, extra, tmp_path):
    path = write_message(tmp_path, contents)
    key_file = tmp_path / "bad.pem"
    key_file.write_bytes(BAD_KEY)
    got = run(*sign_args(path, key_file, *extra))
    assert got.returncode == 1
    assert got.stdout == b""
    assert got.stderr.decode() == (
        f"cvdk: the module could not sign {path}: {key_file} holds no RSA or Ed25519 private "
        f"key (an EC or DSA key, a certificate, or a public key?); {path} is unchanged\n")
    assert path.read_bytes() == contents
    assert files_in(path.parent) == ["msg.eml"]


REFUSED_REQUESTS = [
    pytest.param(["garbage"], None, id="no markers at all"),
    pytest.param([], b"garbage from standard input", id="from standard input"),
    pytest.param(["<FILENAME>msg.eml</FILENAME><COMMAND>sign</COMMAND>"], None,
                 id="command in lower case"),
    pytest.param(["<FILENAME>msg.eml</FILENAME><COMMAND>VERIFY</COMMAND><DOMAIN>example.com</DOMAIN>"],
                 None, id="verify without sender"),
]


@pytest.mark.parametrize("args,stdin", REFUSED_REQUESTS)
def test_request_the_module_cannot_carry_out(args, stdin, tmp_path):
    (tmp_path / "msg.eml").write_bytes(MESSAGE)
    got = run("request", *args, stdin=stdin, cwd=tmp_path)
    assert got.returncode == 1
    assert got.stdout == b""
    assert got.stderr.endswith(
        b"cvdk: the module could not carry out the request (CV_Execute returned 0)\n")
    assert (tmp_path / "msg.eml").read_bytes() == MESSAGE


def test_modules_console_line_stays_off_stdout(tmp_path):
    got = run("request", "<FILENAME>missing.eml</FILENAME><COMMAND>VERIFY</COMMAND>", cwd=tmp_path)
    assert got.returncode == 1
    assert got.stdout == b""
    assert got.stderr.startswith(b'Error opening message file "missing.eml"\n')


def test_request_passes_sign_and_verify_through(tmp_path, published_key):
    path = write_message(tmp_path, MESSAGE)
    sign_request = (f"<COMMAND>SIGN</COMMAND><FILENAME>msg.eml</FILENAME><DOMAIN>{DOMAIN}</DOMAIN>"
                    f"<SELECTOR>{SELECTOR}</SELECTOR><KEYFILE>{published_key.key_file}</KEYFILE>"
                    "<HEADER-CANON>relaxed</HEADER-CANON>")
    signed = run("request", stdin=sign_request.encode(), cwd=path.parent)
    assert signed.returncode == 0, signed.stderr
    assert path.read_bytes() == signature_field(signed.stdout) + MESSAGE

    verify_request = (f"<COMMAND>VERIFY</COMMAND><FILENAME>{path}</FILENAME>"
                      f"<DOMAIN>{DOMAIN}</DOMAIN><SENDER>{SENDER}</SENDER>")
    verified = run("request", verify_request, env=published_key.dns_env)
    assert (verified.returncode, verified.stdout, verified.stderr) == (0, b"<RESULT>1</RESULT>\n", b"")


# The commands that speak for the module print what the module they load says: the built one
# passes the message or signs it, the other one judges it neutral and signs nothing. A cvdk that
# judged with its own engine would print the built module's outcome both times.
NEUTRAL = "cvdk: verdict 2 VerifyNeutral: no verdict: unsigned without an objecting policy, or a key in testing"
LOADED_MODULE_CASES = [
    pytest.param(["verify", "{path}", "--domain", DOMAIN, "--sender", SENDER],
                 (0, b"<RESULT>1</RESULT>\n", []),
                 (1, b"<RESULT>2</RESULT>\n", [NEUTRAL, VERDICT_ALONE]), id="verify"),
    pytest.param(["request", f"<COMMAND>VERIFY</COMMAND><FILENAME>{{path}}</FILENAME>"
                  f"<DOMAIN>{DOMAIN}</DOMAIN><SENDER>{SENDER}</SENDER>"],
                 (0, b"<RESULT>1</RESULT>\n", []), (1, b"<RESULT>2</RESULT>\n", [NEUTRAL]),
                 id="request"),
    pytest.param(sign_args("{path}", "{key}"), (0, None, []),
                 (1, b"", ["cvdk: the module refused the SIGN request (CV_Execute returned 0); "
                           "{path} is unchanged"]), id="sign"),
]


@pytest.mark.parametrize("args,built,other", LOADED_MODULE_CASES)
def test_the_loaded_module_gives_the_outcome(args, built, other, tmp_path, published_key):
    field = dkim.sign(MESSAGE, SELECTOR.encode(), DOMAIN.encode(),
                      published_key.key_file.read_bytes(), include_headers=[b"from", b"subject"])
    path = write_message(tmp_path, field + MESSAGE)
    filled = [a.format(path=path, key=published_key.key_file) for a in args]
    for module, (status, stdout, stderr) in [(OTHER_MODULE, other), (None, built)]:
        given = path.read_bytes()
        got = run(*(["--module", module] if module else []), *filled, env=published_key.dns_env)
        assert got.returncode == status, got.stderr
        if stdout is not None:
            assert got.stdout == stdout
        assert got.stderr.decode().splitlines() == [line.format(path=path) for line in stderr]
        if status != 0:
            assert path.read_bytes() == given
