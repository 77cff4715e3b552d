"""run_folder.py -- a private folder for the servers and files of one test or benchmark run,
reachable by the users that run them, wherever the checkout lies.

A checkout may lie below /tmp, where OpenDKIM refuses a configuration file (the folder can be
written by others); in a home folder of mode 0700, which Postfix's daemons, nobody and the
milter's run user cannot pass; or on a path with a space, which the milter's settings and
TSAN_OPTIONS split into two values. None of that touches a folder made here: mkdtemp below /run
when root (root's folders of mode 0755 all the way up), else below $XDG_RUNTIME_DIR (the user's
own), so that its path is short enough for a unix socket and holds no blank.

    with RunFolder("cvdk-postfix-", mode=0o755) as run:
        config = run.path / "milter.conf"
        socket_path = run.socket("milter.sock")
        key = run.copy(source_key, mode=0o600, owner="nobody")

CVDK_KEEP_TEMP=1 keeps the folder at the end (and names it) for a look at what a failed run left.
"""
import os
import pathlib
import pwd
import shutil
import stat
import tempfile

# sun_path holds 108 bytes, the last of them the terminating NUL.
SOCKET_PATH_MAX = 107


def safe_for_others(folder):
    """Whether folder and each folder above it belong to root or to us, none writable by others
    (so no other user can swap what lies below), and its path holds no white space."""
    folder = pathlib.Path(folder)
    if any(character.isspace() for character in str(folder)):
        return False
    for step in [folder, *folder.parents]:
        try:
            status = os.stat(step)
        except OSError:
            return False
        if not stat.S_ISDIR(status.st_mode) or status.st_uid not in (0, os.geteuid()) or \
                status.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            return False
    return os.access(folder, os.W_OK | os.X_OK)


def base_folder():
    """Where run folders are made: /run for root, $XDG_RUNTIME_DIR for anyone else, each only if
    safe_for_others holds; the system's temporary folder otherwise."""
    candidates = (["/run"] if os.geteuid() == 0 else []) + [os.environ.get("XDG_RUNTIME_DIR", "")]
    for candidate in candidates:
        if candidate and safe_for_others(candidate):
            return pathlib.Path(candidate)
    return pathlib.Path(tempfile.gettempdir())


def take_for(path, owner):
    """Gives path to the user named owner (and to that user's group)."""
    entry = pwd.getpwnam(owner)
    os.chown(path, entry.pw_uid, entry.pw_gid)


class RunFolder:
    """A folder made with mkdtemp below base_folder(), of mode mode (0700: ours alone; 0755:
    every user may pass and read it), given to owner when named. remove() takes away the folder
    and what lies in it, and nothing else."""

    def __init__(self, prefix="cvdk-", mode=0o700, owner=None):
        self.path = pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir=base_folder()))
        os.chmod(self.path, mode)
        if owner:
            take_for(self.path, owner)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.remove()

    def socket(self, name):
        """The path for a unix socket called name in the folder; refused when too long to bind."""
        path = self.path / name
        if len(os.fsencode(path)) > SOCKET_PATH_MAX:
            raise ValueError(f"{path}: longer than the {SOCKET_PATH_MAX} bytes of a socket path")
        return path

    def copy(self, source, name=None, mode=0o644, owner=None):
        """A copy of the file source in the folder (as name, else under its own name), of mode
        mode and given to owner when named; returns its path."""
        target = self.path / (name or pathlib.Path(source).name)
        shutil.copyfile(source, target)
        os.chmod(target, mode)
        if owner:
            take_for(target, owner)
        return target

    def remove(self):
        if os.environ.get("CVDK_KEEP_TEMP"):
            print(f"kept {self.path} (CVDK_KEEP_TEMP)")
            return
        shutil.rmtree(self.path, ignore_errors=True)
