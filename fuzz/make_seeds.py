#!/usr/bin/python3
"""make_seeds.py -- writes the seed corpora of the fuzz targets from the test fixtures.

Usage: fuzz/make_seeds.py CVDK_BINARY   (a built cvdk; run with Debian's python3, which has
dnspython). Rewrites fuzz/corpus/<target>/ from tests/data and examples; the seeds are kept in
the repository, so this runs only when the fixtures change.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import dns.message
import dns.rdata
import dns.rdataclass
import dns.rdatatype

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / 'tests' / 'data'
CORPUS = ROOT / 'fuzz' / 'corpus'
CANONS = [('simple', 'simple'), ('simple', 'relaxed'), ('relaxed', 'simple'),
          ('relaxed', 'relaxed')]


def messages():
    found = sorted((DATA / 'interop').glob('*.eml')) + [ROOT / 'examples' / 'message.eml']
    return [(path.stem, path.read_bytes().replace(b'\r\n', b'\n').replace(b'\n', b'\r\n'))
            for path in found]


def signed(cvdk, message, header, body, extra=()):
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / 'm.eml'
        path.write_bytes(message)
        subprocess.run([cvdk, 'sign', str(path), '--domain', 'example.com', '--selector', 'test',
                        '--key', str(DATA / 'keys' / 'test2048.pem'), '--header-canon', header,
                        '--body-canon', body, *extra], check=True, stdout=subprocess.DEVNULL)
        return path.read_bytes()


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def dns_answer(*records):
    """One answer of txt_lookup_fuzz: status 0, length, the wire form of a response."""
    query = dns.message.make_query('sel._domainkey.example.com', 'TXT')
    response = dns.message.make_response(query)
    for rdtype, text in records:
        rrset = response.find_rrset(response.answer, query.question[0].name, dns.rdataclass.IN,
                                    dns.rdatatype.from_text(rdtype), create=True)
        rrset.add(dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.from_text(rdtype), text))
    wire = response.to_wire()
    return b'\x00' + len(wire).to_bytes(2, 'big') + wire


def main():
    cvdk = sys.argv[1]
    if CORPUS.exists():
        shutil.rmtree(CORPUS)
    for stem, message in messages():
        for settings in (0, 1, 2, 3, 4, 8, 16, 31):
            write('sign', '%s-%d' % (stem, settings), bytes([settings]) + message)
        write('verify', stem + '-unsigned', message)
        for header, body in CANONS:
            signed_message = signed(cvdk, message, header, body)
            write('verify', '%s-%s-%s' % (stem, header, body), signed_message)
            field = signed_message[:signed_message.index(b'\r\n', signed_message.index(b'b='))]
            write('signature_parse', '%s-%s-%s' % (stem, header, body), field)
            header_list = field.split(b'h=')[1].split(b';')[0]
            write('header_hash', '%s-%s-%s' % (stem, header, body),
                  header_list + b'\0' + field + b'\0' + message)
        write('verify', stem + '-limited',
              signed(cvdk, message, 'relaxed', 'relaxed', ['--max-length', '10']))
    for name, identity, pattern in [
            ('exact', b'alice@example.com', b'alice@example.com'),
            ('star', b'alice@example.com', b'*'),
            ('head', b'alice@example.com', b'ali*'),
            ('middle', b'alice@mail.example.com', b'a*@*.example.*'),
            ('double-star', b'a**b', b'**'),
            ('case', b'ALICE@example.com', b'alice*COM'),
            ('empty-identity', b'', b'*x')]:
        write('identity_pattern', name, identity + b'\0' + pattern)
    for path in sorted((DATA / 'registry').glob('*.reg')):
        write('reg_file', path.name, path.read_bytes())
    key = (DATA / 'verify' / 'verify.zone').read_text().split('p=')[1].split('"')[0]
    write('txt_lookup', 'key', dns_answer(('TXT', '"v=DKIM1; k=rsa; p=%s"' % key)))
    write('txt_lookup', 'split', dns_answer(('TXT', '"v=DKIM1; p=MIGf" "MA0G"')))
    write('txt_lookup', 'two-records', dns_answer(('TXT', '"note=first"'), ('TXT', '"V=DKIM1; p=K"')))
    write('txt_lookup', 'quoted', dns_answer(('TXT', '"\\"v=DKIM1; p=AB\\" \\"CD\\""')))
    write('txt_lookup', 'alias', dns_answer(('CNAME', 'target.example.com.'))
          + dns_answer(('TXT', '"v=DKIM1; p=AB"')))
    write('txt_lookup', 'two-aliases', dns_answer(('CNAME', 'a.example.com.'))
          + dns_answer(('CNAME', 'b.example.com.')) + dns_answer(('TXT', '"o=~"')))
    write('txt_lookup', 'timeout', b'\x01\x00\x00')
    write('txt_lookup', 'alias-timeout', dns_answer(('CNAME', 'a.example.com.')) + b'\x01\x00\x00')
    key_path = b'$KEY'
    for name, request in [
            ('sign', b'<COMMAND>SIGN</COMMAND><DOMAIN>example.com</DOMAIN>'
                     b'<SELECTOR>test</SELECTOR><KEYFILE>' + key_path + b'</KEYFILE>'),
            ('sign-all', b'<COMMAND>SIGN</COMMAND><DOMAIN>example.com</DOMAIN>'
                         b'<SELECTOR>test</SELECTOR><KEYFILE>' + key_path + b'</KEYFILE>'
                         b'<IDENTITY>alice@example.com</IDENTITY><MAXLENGTH>5</MAXLENGTH>'
                         b'<ALGORITHM>rsa-sha1</ALGORITHM><HEADER-CANON>relaxed</HEADER-CANON>'
                         b'<BODY-CANON>relaxed</BODY-CANON>'),
            ('sign-lower', b'<COMMAND>SIGN</COMMAND><domain>\r\n example.com</domain>'
                           b'<selector>test</selector><keyfile>' + key_path + b'</keyfile>'),
            ('verify', b'<COMMAND>VERIFY</COMMAND><DOMAIN>example.com</DOMAIN>'
                       b'<SENDER>alice@example.com</SENDER>'),
            ('verify-open', b'<COMMAND>VERIFY</COMMAND><DOMAIN>example.com<SENDER>'),
            ('unknown', b'<COMMAND>sign</COMMAND>')]:
        write('request', name, request)


if __name__ == '__main__':
    main()
