# conftest.py -- the built cvdk and modules, a runner with bounded waits, and a published key.
import base64
import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "support"))
from run_folder import RunFolder  # noqa: E402  (the path above first)

CVDK = os.environ.get("CVDK_BIN", "")
MODULE = os.environ.get("CVDK_MODULE", "")
# A module of another make (other_module.c): every VERIFY is VerifyNeutral, nothing else is done.
OTHER_MODULE = os.environ.get("CVDK_OTHER_MODULE", "")
DOMAIN = "example.com"
SELECTOR = "cvdk2048"
RUN_TIMEOUT = 120  # seconds; a 4096-bit keygen is the slowest call
# What verify says after the module's verdict, in place of reasons the module does not give.
VERDICT_ALONE = ("cvdk: the module's reply holds the verdict alone; --results names each "
                 "signature's result and reason, judged by the engine built into cvdk")
# What verify --results says first, on every run.
BUILT_IN_ENGINE = ("cvdk: results of the engine built into cvdk, under cvdk-milter's rules; no "
                   "module was loaded")


def pytest_configure(config):
    if not (CVDK and MODULE and OTHER_MODULE and os.access(CVDK, os.X_OK)):
        pytest.exit("run through ctest: CVDK_BIN, CVDK_MODULE and CVDK_OTHER_MODULE name the "
                    "built cvdk and modules", 2)


def run(*args, stdin=None, cwd=None, env=None, preexec_fn=None, program=CVDK):
    """Runs cvdk (or the copy program) with args; returns the CompletedProcess with stdout and
    stderr as bytes."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([str(program), *[str(a) for a in args]], input=stdin, cwd=cwd,
                          env=full_env, capture_output=True, timeout=RUN_TIMEOUT, check=False,
                          preexec_fn=preexec_fn)


@pytest.fixture
def open_folder():
    """A run folder that every user may pass and read (tests/support/run_folder.py), holding
    copies of cvdk (its "cvdk") and of the module beside it, for a test that runs cvdk as another
    user: the build's own may lie below a home folder of mode 0700, which that user cannot pass."""
    with RunFolder("cvdk-test-", mode=0o755) as folder:
        folder.copy(CVDK, "cvdk", mode=0o755)
        folder.copy(MODULE, "libcvdomainkeys.so", mode=0o755)
        yield folder


class PublishedKey:
    """A key made by cvdk keygen and the zone file that publishes it under SELECTOR._domainkey."""

    def __init__(self, directory):
        self.key_file = directory / "signing.pem"
        made = run("keygen", "--out", self.key_file, "--selector", SELECTOR, "--domain", DOMAIN)
        assert made.returncode == 0, made.stderr
        record_line, zone_line = made.stdout.decode().splitlines()
        self.record = record_line.encode()
        self.zone_file = directory / "example.com.zone"
        self.zone_file.write_text("$TTL 300\n" + zone_line + "\n")
        self.dns_env = {"CVDK_DNS": "zone:" + str(self.zone_file)}

    def txt_lookup(self, name, timeout=5):
        """A dnsfunc for dkimpy: the record for our selector, nothing for any other name."""
        if name == f"{SELECTOR}._domainkey.{DOMAIN}.".encode():
            return self.record
        return None


@pytest.fixture(scope="session")
def published_key(tmp_path_factory):
    return PublishedKey(tmp_path_factory.mktemp("key"))


class Ed25519Key:
    """An Ed25519 key made by cvdk keygen under the selector "ed", and its zone-file line."""

    def __init__(self, directory):
        self.key_file = directory / "ed.pem"
        made = run("keygen", "--out", self.key_file, "--algorithm", "ed25519", "--selector", "ed",
                   "--domain", DOMAIN)
        assert made.returncode == 0, made.stderr
        self.zone_line = made.stdout.decode().splitlines()[1]


@pytest.fixture(scope="session")
def ed25519_key(tmp_path_factory):
    return Ed25519Key(tmp_path_factory.mktemp("ed25519"))


def ed25519_seed(key_file):
    """The 32-byte seed of an Ed25519 PEM key in base64, the form dkimpy signs with: the last 32
    bytes of its PKCS#8 DER."""
    der = subprocess.run(["openssl", "pkey", "-in", str(key_file), "-outform", "DER"],
                         capture_output=True, check=True, timeout=RUN_TIMEOUT).stdout
    return base64.b64encode(der[-32:])


def files_in(directory):
    return sorted(p.name for p in pathlib.Path(directory).iterdir())
