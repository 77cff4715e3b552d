# test_arc_chains.py -- ARC chains sealed hop by hop by cvdk, dkimpy and Mail::DKIM, each judged
# by all three and by rspamd.
#
# Each hop validates the chain as it arrives, records arc=RESULT in an Authentication-Results
# field of its own authserv-id, changes the message as a mailing list does (subject tag,
# footer) where the case says so, and seals. Our sealer and verifier are never each other's only
# judge: every finished chain goes to both peers as well, and to rspamd's ARC module, which also
# seals as the first or second hop of mixed chains.
import itertools
import os
import pathlib
import subprocess

import dkim
import pytest

from conftest import DOMAIN, PRIVATE_KEY, SELECTOR
from rspamd_peer import Rspamd, why_not_runnable

CVDK = os.environ.get("CVDK_CLI", "")
MAIL_DKIM = pathlib.Path(__file__).resolve().parent / "arc_mail_dkim.pl"

MESSAGE = (
    b"Authentication-Results: hop1.example.net; spf=pass smtp.mailfrom=example.org\r\n"
    b"From: Alice <alice@example.org>\r\n"
    b"To: list@example.net\r\n"
    b"Subject: Minutes of the meeting\r\n"
    b"Date: Tue, 22 Dec 2026 10:15:00 +0000\r\n"
    b"Message-ID: <minutes-1@example.org>\r\n"
    b"\r\n"
    b"Hello all,\r\n"
    b"\r\n"
    b"the  minutes are attached.\r\n"
)


def as_list_would(message):
    """The list's changes: a tag in front of the subject and a footer after the body."""
    assert b"Subject: " in message
    return message.replace(b"Subject: ", b"Subject: [team] ", 1) + b"-- \r\nteam list\r\n"


class Peers:
    """Seal and validate with each implementation, all reading the same key."""

    def __init__(self, tmp_path, key_zone, key_record, rsa_private_key_pem):
        if not CVDK:
            pytest.fail("CVDK_CLI must name the built cvdk")
        self.env = dict(os.environ, CVDK_DNS="zone:%s" % key_zone,
                        CVDK_REGISTRY_FILE="/nonexistent")
        self.records = {b"%s._domainkey.%s" % (SELECTOR, DOMAIN): key_record}
        self.records_file = tmp_path / "records.txt"
        self.records_file.write_bytes(
            b"%s._domainkey.%s\t%s\n" % (SELECTOR, DOMAIN, key_record))
        # dkimpy and Mail::DKIM read the traditional RSA PEM; cvdk reads PKCS#8.
        self.rsa_pem = rsa_private_key_pem
        self.rsa_file = tmp_path / "key-rsa.pem"
        self.rsa_file.write_bytes(rsa_private_key_pem)

    def _dns(self, name, timeout=5):
        return self.records.get(name.rstrip(b"."))

    # -- validating: "none", "pass" or "fail"

    def validate(self, peer, message):
        if peer == "rspamd":
            return self.rspamd.validate(message)
        if peer == "ours":
            done = subprocess.run([CVDK, "arc-verify", "-"], input=message, env=self.env,
                                  capture_output=True, check=False)
            first = done.stdout.decode().splitlines()[0]
            assert first.startswith("cv="), done.stderr
            assert done.returncode == (0 if first == "cv=pass" else 1), done.stderr
            return first[3:]
        if peer == "dkimpy":
            cv, _, comment = dkim.arc_verify(message, dnsfunc=self._dns)
            if cv is None:
                # dkimpy's answer for a chain it ends before validating it: a newest seal that
                # says cv=fail ("ARC-Seal[N] reported failure, the chain is terminated").
                assert "reported failure" in comment, comment
                return "fail"
            return cv.decode()
        done = subprocess.run(["perl", str(MAIL_DKIM), "verify", str(self.records_file)],
                              input=message, capture_output=True, check=True)
        return done.stdout.decode().strip()[3:]

    def oldest_pass(self, message):
        done = subprocess.run([CVDK, "arc-verify", "-"], input=message, env=self.env,
                              capture_output=True, check=False)
        lines = dict(line.split("=", 1) for line in done.stdout.decode().splitlines()[:2])
        return int(lines["oldest-pass"])

    # -- sealing

    def seal(self, peer, message, authserv_id):
        if peer == "rspamd":
            return self.rspamd.seal(message, authserv_id, "alice@example.org",
                                    "list@example.net")
        if peer == "ours":
            done = subprocess.run(
                [CVDK, "arc-sign", "-", "--domain", DOMAIN.decode(), "--selector",
                 SELECTOR.decode(), "--key", str(PRIVATE_KEY), "--authserv-id", authserv_id],
                input=message, env=self.env, capture_output=True, check=False)
            assert done.returncode == 0, done.stderr
            return done.stdout
        if peer == "dkimpy":
            fields = dkim.arc_sign(message, SELECTOR, DOMAIN, self.rsa_pem,
                                   authserv_id.encode())
            assert fields, "dkimpy did not seal"
            return b"".join(fields) + message
        done = subprocess.run(
            ["perl", str(MAIL_DKIM), "seal", str(self.records_file), str(self.rsa_file),
             DOMAIN.decode(), SELECTOR.decode(), authserv_id],
            input=message, capture_output=True, check=False)
        assert done.returncode == 0, done.stderr
        return done.stdout


@pytest.fixture(scope="module")
def rspamd_server(key_zone, rsa_private_key_pem):
    """One rspamd (and its NSD) for the whole module, or the reason it cannot run here."""
    reason = why_not_runnable()
    if reason:
        yield reason
        return
    server = Rspamd(key_zone, DOMAIN.decode(), SELECTOR.decode(), rsa_private_key_pem)
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def peers(tmp_path, key_zone, key_record, rsa_private_key_pem):
    if subprocess.run(["perl", "-MMail::DKIM::ARC::Signer", "-e", "1"],
                      capture_output=True).returncode != 0:
        pytest.skip("Mail::DKIM (libmail-dkim-perl) is not installed")
    return Peers(tmp_path, key_zone, key_record, rsa_private_key_pem)


@pytest.fixture
def rspamd(peers, rspamd_server):
    """peers, with rspamd's ARC module as a fourth judge."""
    if isinstance(rspamd_server, str):
        pytest.skip("rspamd cannot judge here: " + rspamd_server)
    peers.rspamd = rspamd_server
    return peers


JUDGES = ["ours", "dkimpy", "mail-dkim"]
# Chains already relayed, by (order, list_hop): rspamd's rows judge the very chains the other
# rows built, and the test does not seal them twice.
CHAINS = {}
# Every order of the three, and ours around each peer, and each peer around ours.
ORDERS = sorted(set(itertools.permutations(JUDGES)) | {
    ("ours", "dkimpy", "ours"), ("ours", "mail-dkim", "ours"),
    ("dkimpy", "ours", "dkimpy"), ("mail-dkim", "ours", "mail-dkim")})


def relay(peers, order, list_hop):
    """The message after the hops of order; the hop at index list_hop changes it as a list."""
    if (order, list_hop) not in CHAINS:
        CHAINS[order, list_hop] = relayed(peers, order, list_hop)
    return CHAINS[order, list_hop]


def relayed(peers, order, list_hop):
    message = MESSAGE
    for hop, sealer in enumerate(order, start=1):
        authserv_id = "hop%d.example.net" % hop
        arrival = peers.validate(sealer, message)
        assert arrival == ("none" if hop == 1 else "pass"), (hop, sealer)
        if hop > 1:
            message = b"Authentication-Results: %s; arc=%s\r\n" % (
                authserv_id.encode(), arrival.encode()) + message
        else:
            message = message.replace(b"spf=pass", b"arc=none; spf=pass", 1)
        if hop == list_hop:
            message = as_list_would(message)
        message = peers.seal(sealer, message, authserv_id)
    return message


@pytest.mark.parametrize("order", ORDERS, ids=["-".join(order) for order in ORDERS])
def test_three_hops_with_a_list_in_the_middle(peers, order):
    chain = relay(peers, order, list_hop=2)
    for judge in JUDGES:
        assert peers.validate(judge, chain) == "pass", judge
    # The list broke the first message signature; the seals still vouch for the chain.
    assert peers.oldest_pass(chain) == 2
    # Any change after the last seal breaks the newest message signature for every judge.
    for judge in JUDGES:
        assert peers.validate(judge, as_list_would(chain)) == "fail", judge


@pytest.mark.parametrize("sealer", JUDGES)
def test_one_hop_judged_by_all(peers, sealer):
    chain = relay(peers, (sealer,), list_hop=0)
    for judge in JUDGES:
        assert peers.validate(judge, chain) == "pass", judge
    assert peers.oldest_pass(chain) == 0
    # Results of hop 1 changed after sealing: only the seal covers them.
    forged = chain.replace(b"spf=pass", b"spf=fail", 1)
    assert forged != chain
    for judge in JUDGES:
        assert peers.validate(judge, forged) == "fail", judge


def arc_fields_of(chain, instance):
    """The ARC fields of that instance, each with its folded lines and final CR LF."""
    header = chain.split(b"\r\n\r\n", 1)[0] + b"\r\n"
    fields, current = [], b""
    for line in header.split(b"\r\n")[:-1]:
        if line[:1] in (b" ", b"\t"):
            current += line + b"\r\n"
            continue
        if current:
            fields.append(current)
        current = line + b"\r\n"
    fields.append(current)
    wanted = []
    for field in fields:
        name, _, value = field.partition(b":")
        tags = {t.split(b"=", 1)[0].strip(): t.split(b"=", 1)[-1].strip()
                for t in value.replace(b"\r\n", b"").split(b";") if b"=" in t}
        if name.lower().startswith(b"arc-") and tags.get(b"i") == str(instance).encode():
            wanted.append(field)
    assert len(wanted) == 3, wanted
    return wanted


def without_set(chain, instance):
    for field in arc_fields_of(chain, instance):
        chain = chain.replace(field, b"", 1)
    return chain


def with_set_twice(chain, instance):
    return b"".join(arc_fields_of(chain, instance)) + chain


def renumbered(chain, instance, new):
    for field in arc_fields_of(chain, instance):
        chain = chain.replace(field, field.replace(b"i=%d;" % instance, b"i=%d;" % new, 1), 1)
    return chain


def seal_says(chain, instance, cv):
    seal = [f for f in arc_fields_of(chain, instance) if f.lower().startswith(b"arc-seal:")][0]
    changed = seal.replace(b"cv=pass", b"cv=" + cv, 1).replace(b"cv=none", b"cv=" + cv, 1)
    assert changed != seal
    return chain.replace(seal, changed, 1)


# What breaks the structure of a chain of three (RFC 8617 5.2), and so fails it for every judge.
BREAKAGES = {
    "instance 2 missing": lambda chain: without_set(chain, 2),
    "instance 2 twice": lambda chain: with_set_twice(chain, 2),
    "newest renumbered 51": lambda chain: renumbered(chain, 3, 51),
    "newest renumbered 4 (a gap)": lambda chain: renumbered(chain, 3, 4),
    "i=2 seal says cv=none": lambda chain: seal_says(chain, 2, b"none"),
    "i=1 seal says cv=pass": lambda chain: seal_says(chain, 1, b"pass"),
    "newest seal says cv=fail": lambda chain: seal_says(chain, 3, b"fail"),
}


@pytest.mark.parametrize("breakage", sorted(BREAKAGES))
@pytest.mark.parametrize("sealer", JUDGES)
def test_broken_structure_fails_for_all(peers, sealer, breakage):
    chain = relay(peers, ("ours", sealer, "ours") if sealer != "ours" else (sealer,) * 3,
                  list_hop=0)
    broken = BREAKAGES[breakage](chain)
    assert broken != chain
    for judge in JUDGES:
        assert peers.validate(judge, broken) == "fail", judge


@pytest.mark.parametrize("order", ORDERS, ids=["-".join(order) for order in ORDERS])
def test_rspamd_judges_three_hops_with_a_list_in_the_middle(rspamd, order):
    chain = relay(rspamd, order, list_hop=2)
    assert rspamd.validate("rspamd", chain) == "pass"
    assert rspamd.validate("rspamd", as_list_would(chain)) == "fail"


# rspamd as the first or the second hop, the others sealing around it: (order, the list's hop).
# rspamd validates the chain as the message reaches its scan, so it cannot be the list itself
# (the list's own change would fail the chain it seals); where the list is the third hop the
# first two message signatures break and the oldest that passes is the third.
RSPAMD_CHAINS = [
    (("rspamd", "ours", "dkimpy"), 2),
    (("rspamd", "mail-dkim", "ours"), 2),
    (("ours", "rspamd", "dkimpy"), 3),
    (("mail-dkim", "rspamd", "ours"), 3),
    (("dkimpy", "rspamd", "mail-dkim"), 3),
    (("ours", "rspamd", "ours"), 0),
]


@pytest.mark.parametrize("order,list_hop", RSPAMD_CHAINS,
                         ids=["-".join(order) + "/list%d" % hop for order, hop in RSPAMD_CHAINS])
def test_rspamd_seals_one_hop_of_three(rspamd, order, list_hop):
    chain = relay(rspamd, order, list_hop=list_hop)
    for judge in JUDGES + ["rspamd"]:
        assert rspamd.validate(judge, chain) == "pass", judge
    assert rspamd.oldest_pass(chain) == list_hop
    for judge in JUDGES + ["rspamd"]:
        assert rspamd.validate(judge, as_list_would(chain)) == "fail", judge


@pytest.mark.parametrize("first", ["ours", "mail-dkim"])
def test_rspamd_third_seal_verifies_for_no_one(rspamd, first):
    """rspamd 3.4's seal over two sets before its own verifies for no judge, rspamd included
    (its first and second seals do): this row shows the day a later rspamd seals them right."""
    chain = relay(rspamd, (first, "ours", "rspamd"), list_hop=0)
    for judge in JUDGES + ["rspamd"]:
        assert rspamd.validate(judge, chain) == "fail", judge
    done = subprocess.run([CVDK, "arc-verify", "-"], input=chain, env=rspamd.env,
                          capture_output=True, check=False)
    assert "i=2 ams=pass as=pass" in done.stdout.decode(), done.stdout
    assert "i=3 ams=pass as=fail" in done.stdout.decode(), done.stdout


@pytest.mark.parametrize("sealer", JUDGES)
def test_rspamd_judges_one_hop(rspamd, sealer):
    chain = relay(rspamd, (sealer,), list_hop=0)
    assert rspamd.validate("rspamd", chain) == "pass"
    assert rspamd.validate("rspamd", chain.replace(b"spf=pass", b"spf=fail", 1)) == "fail"
    # A message that never passed an ARC hop.
    assert rspamd.validate("rspamd", MESSAGE) == "none"


@pytest.mark.parametrize("breakage", sorted(BREAKAGES))
@pytest.mark.parametrize("sealer", JUDGES)
def test_rspamd_judges_broken_structure(rspamd, sealer, breakage):
    chain = relay(rspamd, ("ours", sealer, "ours") if sealer != "ours" else (sealer,) * 3,
                  list_hop=0)
    broken = BREAKAGES[breakage](chain)
    assert broken != chain
    assert rspamd.validate("rspamd", chain) == "pass"
    assert rspamd.validate("rspamd", broken) == "fail"
