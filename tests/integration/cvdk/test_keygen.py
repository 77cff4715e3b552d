# test_keygen.py -- cvdk keygen: a private key only its owner reads, and the record that publishes it.
import base64
import os
import re
import stat
import subprocess

import dns.rdatatype
import dns.zone
import pytest

from conftest import RUN_TIMEOUT, run

RECORD_SHAPE = re.compile(r"v=DKIM1; k=rsa; p=[A-Za-z0-9+/]+={0,2}")


def openssl(*args):
    return subprocess.run(["openssl", *[str(a) for a in args]], capture_output=True,
                          timeout=RUN_TIMEOUT, check=False)


def zone_strings(zone_line, owner):
    """The character strings of the TXT record that dnspython reads from zone_line."""
    zone = dns.zone.from_text("$TTL 300\n@ IN SOA ns hostmaster 1 3600 600 86400 300\n@ IN NS ns\n" +
                              zone_line + "\n", origin="example.com.", relativize=False)
    rdataset = zone.find_rdataset(owner, dns.rdatatype.TXT)
    (rdata,) = list(rdataset)
    return list(rdata.strings)


KEY_SIZES = [
    pytest.param([], 2048, 2, id="default size"),
    pytest.param(["--bits", "1024"], 1024, 1, id="1024 bits"),
    pytest.param(["--bits=4096"], 4096, 3, id="4096 bits"),
]


@pytest.mark.parametrize("size_args,bits,string_count", KEY_SIZES)
def test_keygen_writes_a_private_key_and_its_record(size_args, bits, string_count, tmp_path):
    key_file = tmp_path / "new.pem"
    got = run("keygen", "--out", key_file, "--selector", "s2024", "--domain", "example.com.",
              *size_args)
    assert got.returncode == 0, got.stderr

    assert stat.S_IMODE(os.stat(key_file).st_mode) == 0o600
    assert openssl("pkey", "-in", key_file, "-check", "-noout").returncode == 0
    described = openssl("pkey", "-in", key_file, "-text", "-noout").stdout
    assert described.startswith(f"Private-Key: ({bits} bit".encode())

    record, zone_line = got.stdout.decode().splitlines()
    assert RECORD_SHAPE.fullmatch(record)
    public_der = openssl("pkey", "-in", key_file, "-pubout", "-outform", "DER").stdout
    assert record.split("p=", 1)[1] == base64.b64encode(public_der).decode()

    # A trailing dot on the domain is not doubled; the record's text is cut into strings of at
    # most 255 bytes: 1024 bits give a 234-byte text, 2048 bits 410, 4096 bits 754.
    assert zone_line.startswith('s2024._domainkey.example.com. IN TXT ( "v=DKIM1; k=rsa; p=')
    strings = zone_strings(zone_line, "s2024._domainkey.example.com.")
    assert len(strings) == string_count
    assert all(len(s) <= 255 for s in strings)
    assert b"".join(strings) == record.encode()


def test_keygen_without_selector_prints_only_the_record(tmp_path):
    got = run("keygen", "--out", tmp_path / "k.pem")
    assert got.returncode == 0
    lines = got.stdout.decode().splitlines()
    assert len(lines) == 1 and RECORD_SHAPE.fullmatch(lines[0])


def test_keygen_keeps_an_existing_file(tmp_path):
    key_file = tmp_path / "taken.pem"
    key_file.write_bytes(b"precious\n")
    got = run("keygen", "--out", key_file)
    assert got.returncode == 1
    assert got.stdout == b""
    assert got.stderr == f"cvdk: {key_file} already exists (use --force to replace it)\n".encode()
    assert key_file.read_bytes() == b"precious\n"


def test_keygen_force_replaces_with_a_private_file(tmp_path):
    key_file = tmp_path / "old.pem"
    key_file.write_bytes(b"old key\n")
    os.chmod(key_file, 0o644)
    got = run("keygen", "--out", key_file, "--force")
    assert got.returncode == 0
    assert stat.S_IMODE(os.stat(key_file).st_mode) == 0o600
    assert openssl("pkey", "-in", key_file, "-check", "-noout").returncode == 0


def test_keygen_into_a_missing_directory_fails(tmp_path):
    got = run("keygen", "--out", tmp_path / "no" / "k.pem")
    assert got.returncode == 1
    assert got.stderr.decode().startswith(f"cvdk: cannot write {tmp_path / 'no' / 'k.pem'}: ")


def test_keygen_ed25519_writes_the_raw_public_key_into_the_record(tmp_path):
    # RFC 8463 4.2: p= holds the 32 bytes of the key itself, not a SubjectPublicKeyInfo; openssl
    # writes the DER form, whose last 32 bytes they are.
    key_file = tmp_path / "ed.pem"
    got = run("keygen", "--out", key_file, "--algorithm", "ed25519", "--selector", "ed",
              "--domain", "example.com")
    assert got.returncode == 0, got.stderr
    assert stat.S_IMODE(os.stat(key_file).st_mode) == 0o600
    assert openssl("pkey", "-in", key_file, "-text", "-noout").stdout.startswith(
        b"ED25519 Private-Key:")
    record, zone_line = got.stdout.decode().splitlines()
    public_der = openssl("pkey", "-in", key_file, "-pubout", "-outform", "DER").stdout
    assert len(public_der) == 44
    assert record == "v=DKIM1; k=ed25519; p=" + base64.b64encode(public_der[-32:]).decode()
    assert zone_strings(zone_line, "ed._domainkey.example.com.") == [record.encode()]


@pytest.mark.parametrize("args,message", [
    pytest.param(["--algorithm", "ed448"], "bad --algorithm 'ed448' (rsa or ed25519)",
                 id="unknown algorithm"),
    pytest.param(["--algorithm", "ed25519", "--bits", "2048"],
                 "--bits is for RSA keys; an Ed25519 key has 256 bits", id="bits with ed25519"),
])
def test_keygen_algorithm_usage_errors(args, message, tmp_path):
    got = run("keygen", "--out", tmp_path / "k.pem", *args)
    assert got.returncode == 2
    assert got.stderr.decode().splitlines()[0] == f"cvdk keygen: {message}"
    assert list(tmp_path.iterdir()) == []
