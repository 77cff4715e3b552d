#!/usr/bin/python3
"""differential_peer.py -- dkimpy's word on the mutants differential_fuzz could not settle.

Usage: /usr/bin/python3 fuzz/differential_peer.py [--stats DIR] [--kept DIR] [--findings DIR]
                                                  CANDIDATES

CANDIDATES is the folder the target writes ($CVDK_DIFF_CANDIDATES): records.txt, the key records
both verifiers answered from, and pairs of HASH.eml (a mutant) and HASH.why (a "domain NAME"
line for each domain in question, then what each verifier said). dkimpy verifies every
signature of each mutant with those records:

  CANDIDATES/HASH.eml: libopendkim passes the domain, we pass none of its signatures, for no
    reason on the target's table. dkimpy passes it too: a finding, "a fail that both peers
    pass". Otherwise "the peers disagree among themselves".
  CANDIDATES/ours-pass/HASH.eml: we pass the domain with a signature the mutator made, and
    libopendkim does not. dkimpy refuses it too: a finding, "a pass that both peers refuse".
    Otherwise libopendkim alone refuses what the signer made.
  CANDIDATES/seed-pass/HASH.eml: we pass the domain with a seed's signature (dkimpy's own), and
    libopendkim does not. dkimpy refuses it too: a finding. Otherwise libopendkim alone refuses
    what dkimpy signed and passes.
  CANDIDATES/both-fail/HASH.eml: just signed anew, and neither we nor libopendkim pass anything.
    A signature dkimpy passes may be a fault we share with libopendkim; counted, not a finding.
  --kept DIR: the target's $CVDK_DIFF_FINDINGS, where a run without a candidates folder kept
    what seed-pass would hold: judged the same way.

Every mutant of note is copied to the findings folder (default CANDIDATES/findings), by class.
With --stats the counts of every process of the run (DIR/*.stats) are added up. Prints a few
mutants of each class and one line of totals. Exit status 1 when there is a finding, 2 when
dkimpy is missing.
"""
import argparse
import collections
import pathlib
import shutil
import sys

try:
    import dkim
except ImportError:
    dkim = None

SHOWN = 5  # mutants named per class; the rest are in the findings folder


def read_records(folder):
    records = {}
    path = folder / 'records.txt' if folder else None
    if path and path.exists():
        for line in path.read_text().splitlines():
            name, _, text = line.partition(' ')
            records[name.lower()] = text.encode()
    return records


def dkimpy_passes(message, records):
    """The domains (lower case) of the signatures dkimpy passes in message."""

    def lookup(name, timeout=5):
        text = name.decode(errors='replace') if isinstance(name, bytes) else name
        return records.get(text.rstrip('.').lower())

    passed = set()
    try:
        verifier = dkim.DKIM(message)
        count = sum(1 for name, _ in verifier.headers if name.strip().lower() == b'dkim-signature')
    except Exception:  # a message dkimpy cannot read passes nothing
        return passed
    for index in range(count):
        verifier.domain = None
        try:
            if verifier.verify(index, dnsfunc=lookup) and verifier.domain:
                passed.add(verifier.domain.decode(errors='replace').lower())
        except Exception:
            continue
    return passed


def mutants(folder):
    """(mutant, the domains its .why names) for each HASH.eml with its HASH.why in folder."""
    if not folder or not folder.is_dir():
        return []
    found = []
    for path in sorted(folder.glob('*.eml')):
        why = path.with_suffix('.why')
        if why.exists():
            domains = {line.split(' ', 1)[1].strip() for line in
                       why.read_text(errors='replace').splitlines() if line.startswith('domain ')}
            found.append((path, domains))
    return found


class Kept:
    """The mutants of one class, copied to their own folder and a few of them named."""

    def __init__(self, folder, words):
        self.folder = folder
        self.words = words
        self.count = 0

    def add(self, mutant, domains):
        self.folder.mkdir(parents=True, exist_ok=True)
        shutil.copy(mutant, self.folder / mutant.name)
        shutil.copy(mutant.with_suffix('.why'), self.folder / mutant.with_suffix('.why').name)
        self.count += 1
        if self.count <= SHOWN:
            print(f'differential: {self.words} (d={",".join(sorted(domains))}): '
                  f'{self.folder / mutant.name}')

    def close(self):
        if self.count > SHOWN:
            print(f'differential: {self.words}: {self.count - SHOWN} more in {self.folder}')


def sum_stats(folder):
    totals = collections.Counter()
    for path in sorted(folder.glob('*.stats')) if folder and folder.is_dir() else []:
        for line in path.read_text().splitlines():
            name, _, count = line.rpartition('\t')
            if name and count.isdigit():
                totals[name] += int(count)
    return totals


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--stats', type=pathlib.Path)
    parser.add_argument('--kept', type=pathlib.Path)
    parser.add_argument('--findings', type=pathlib.Path)
    parser.add_argument('candidates', type=pathlib.Path)
    options = parser.parse_args()
    fails = mutants(options.candidates)
    ours_pass = mutants(options.candidates / 'ours-pass')
    seed_pass = mutants(options.candidates / 'seed-pass')
    both_fail = mutants(options.candidates / 'both-fail')
    kept = mutants(options.kept)
    if (fails or ours_pass or seed_pass or both_fail or kept) and dkim is None:
        print('differential_peer: dkimpy (python3-dkim) is missing', file=sys.stderr)
        return 2
    records = read_records(options.candidates) or read_records(options.kept)
    findings = options.findings or options.candidates / 'findings'

    both_peers_pass = Kept(findings / 'both-peers-pass', 'finding: libopendkim and dkimpy pass, '
                           'we do not')
    both_peers_refuse = Kept(findings / 'both-peers-refuse', 'finding: we pass a signature made '
                             'here, libopendkim and dkimpy do not')
    dkimpy_alone = Kept(findings / 'dkimpy-alone-passes', 'dkimpy passes what libopendkim and we '
                        'refuse')
    seed_refused = Kept(findings / 'seed-both-peers-refuse', "finding: we pass a seed's "
                        'signature, libopendkim and dkimpy do not')
    disagree = 0
    for mutant, domains in fails:
        shared = domains & dkimpy_passes(mutant.read_bytes(), records)
        if shared:
            both_peers_pass.add(mutant, shared)
        else:
            disagree += 1
    opendkim_alone = 0
    for mutant, domains in ours_pass:
        if domains & dkimpy_passes(mutant.read_bytes(), records):
            opendkim_alone += 1
        else:
            both_peers_refuse.add(mutant, domains)
    for mutant, _ in both_fail:
        passed = dkimpy_passes(mutant.read_bytes(), records)
        if passed:
            dkimpy_alone.add(mutant, passed)
    # A seed's signature that libopendkim alone refuses: dkimpy reads it as we do.
    seed_alone = 0
    for mutant, domains in seed_pass + kept:
        if domains & dkimpy_passes(mutant.read_bytes(), records):
            seed_alone += 1
        else:
            seed_refused.add(mutant, domains)
    for kind in (both_peers_pass, both_peers_refuse, dkimpy_alone, seed_refused):
        kind.close()

    totals = sum_stats(options.stats)
    explained = {name[len('explained: '):]: count for name, count in sorted(totals.items())
                 if name.startswith('explained: ')}
    reasons = ', '.join(f'{name} {count}' for name, count in explained.items())
    seeds = totals['findings']
    print(f"differential: {totals['tried']} mutants tried, {totals['both pass']} both pass, "
          f"{totals['both fail']} both fail, {sum(explained.values())} explained"
          f"{f' ({reasons})' if reasons else ''}; "
          f"{totals['unexplained']} fails of ours that libopendkim passes, {len(fails)} put to "
          f"dkimpy: {both_peers_pass.count} both peers pass, {disagree} peers disagree among "
          f"themselves; {seeds} passes of a seed's signature libopendkim refuses, "
          f"{len(seed_pass) + len(kept)} put to dkimpy: {seed_refused.count} both peers refuse, "
          f"{seed_alone} libopendkim alone; "
          f"{totals['signed here']} of signatures made here, {len(ours_pass)} put to dkimpy: "
          f"{both_peers_refuse.count} both peers refuse, {opendkim_alone} libopendkim alone; "
          f"{len(both_fail)} signed anew that both fail put to dkimpy: {dkimpy_alone.count} it "
          f"passes; {both_peers_pass.count + both_peers_refuse.count + seed_refused.count} "
          f"findings")
    return 1 if both_peers_pass.count + both_peers_refuse.count + seed_refused.count else 0


if __name__ == '__main__':
    sys.exit(main())
