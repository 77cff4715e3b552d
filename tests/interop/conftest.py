# conftest.py -- loads the module through ctypes and gives the tests keys, messages and a zone.
import base64
import ctypes
import os
import pathlib
import subprocess

import pytest

DATA_DIR = pathlib.Path(os.environ.get("CVDK_INTEROP_DATA", "")).resolve()
MODULE_PATH = os.environ.get("CVDK_MODULE", "")
PRIVATE_KEY = DATA_DIR / "keys" / "test2048.pem"
MESSAGES = DATA_DIR / "interop"

DOMAIN = b"example.org"
SELECTOR = b"interop"


class DkimOptions(ctypes.Structure):
    # Field order and widths as in include/cvdomainkeys.h.
    _fields_ = [
        ("domain", ctypes.c_void_p),
        ("selector", ctypes.c_void_p),
        ("signature", ctypes.c_void_p),
        ("bodyRelaxed", ctypes.c_int32),
        ("headerRelaxed", ctypes.c_int32),
        ("useSha256", ctypes.c_int32),
        ("bodyHash", ctypes.c_void_p),
        ("headerList", ctypes.c_void_p),
        ("identity", ctypes.c_void_p),
        ("bodyLength", ctypes.c_int32),
    ]


class Module:
    """DKIM_Sign and DKIM_Verify of the built module, with the record's strings on the C heap."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.DKIM_Sign.argtypes = [
            ctypes.POINTER(DkimOptions),
            ctypes.c_char_p,
            ctypes.c_char_p,
            ctypes.POINTER(ctypes.c_void_p),
        ]
        self.lib.DKIM_Sign.restype = ctypes.c_int32
        self.lib.DKIM_Verify.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
        self.lib.DKIM_Verify.restype = ctypes.c_int32
        self.libc = ctypes.CDLL(None)
        self.libc.strdup.argtypes = [ctypes.c_char_p]
        self.libc.strdup.restype = ctypes.c_void_p
        self.libc.free.argtypes = [ctypes.c_void_p]
        self.libc.free.restype = None

    def _heap(self, text):
        return None if text is None else self.libc.strdup(text)

    def sign(self, message, key_pem, *, header_relaxed, body_relaxed, sha256, length=-1,
             header_list=None, identity=None):
        """The DKIM-Signature field (bytes, ending in CR LF) that DKIM_Sign builds, or None."""
        options = DkimOptions(
            domain=self._heap(DOMAIN),
            selector=self._heap(SELECTOR),
            bodyRelaxed=1 if body_relaxed else 0,
            headerRelaxed=1 if header_relaxed else 0,
            useSha256=1 if sha256 else 0,
            headerList=self._heap(header_list),
            identity=self._heap(identity),
            bodyLength=length,
        )
        out = ctypes.c_void_p()
        try:
            ok = self.lib.DKIM_Sign(ctypes.byref(options), message, key_pem, ctypes.byref(out))
            if ok != 1:
                return None
            field = ctypes.string_at(out.value)
            self.libc.free(out.value)
            return field
        finally:
            # The signer may have put a list of its own into headerList; the record owns it.
            for name in ("domain", "selector", "headerList", "identity"):
                self.libc.free(getattr(options, name))

    def verify(self, message, domain, sender):
        return self.lib.DKIM_Verify(message, domain, sender)


@pytest.fixture(scope="session")
def module():
    if not MODULE_PATH:
        pytest.fail("CVDK_MODULE must name the built module (libcvdomainkeys.so)")
    # No registry file, so the DNS options stay at their default and nothing of the host leaks in.
    os.environ["CVDK_REGISTRY_FILE"] = "/nonexistent"
    return Module(MODULE_PATH)


@pytest.fixture(scope="session")
def private_key_pem():
    """The test key as PKCS#8 PEM, the form the module reads."""
    return PRIVATE_KEY.read_bytes()


@pytest.fixture(scope="session")
def rsa_private_key_pem():
    """The same key as PKCS#1 ("RSA PRIVATE KEY") PEM: dkimpy reads only that form."""
    return subprocess.run(
        ["openssl", "rsa", "-in", str(PRIVATE_KEY), "-traditional"],
        check=True, capture_output=True).stdout


@pytest.fixture(scope="session")
def public_key_b64():
    """Base64 of the DER SubjectPublicKeyInfo, made by openssl, for the p= tag."""
    der = subprocess.run(
        ["openssl", "pkey", "-in", str(PRIVATE_KEY), "-pubout", "-outform", "DER"],
        check=True, capture_output=True).stdout
    return base64.b64encode(der)


@pytest.fixture(scope="session")
def key_record(public_key_b64):
    return b"v=DKIM1; k=rsa; p=" + public_key_b64


@pytest.fixture(scope="session")
def key_zone(tmp_path_factory, key_record):
    """A root zone file holding the key record under interop._domainkey.example.org."""
    # A TXT character string holds at most 255 bytes, so the record is cut into several.
    pieces = [key_record[i:i + 200].decode() for i in range(0, len(key_record), 200)]
    strings = " ".join('"%s"' % piece for piece in pieces)
    zone = tmp_path_factory.mktemp("zone") / "interop.zone"
    zone.write_text(
        "$ORIGIN .\n$TTL 300\n"
        ". IN SOA ns.example.org. hostmaster.example.org. 1 3600 600 86400 300\n"
        ". IN NS ns.example.org.\n"
        "%s._domainkey.%s. IN TXT ( %s )\n" % (SELECTOR.decode(), DOMAIN.decode(), strings))
    return zone


@pytest.fixture(scope="session")
def load_message():
    """Reads a message of tests/data/interop with CR LF line ends (the files are kept with LF)."""
    def load(name):
        return (MESSAGES / name).read_bytes().replace(b"\n", b"\r\n")
    return load
