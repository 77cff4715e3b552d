# test_cli.py -- cvdk's command line: help, version, usage errors (exit 2), loading the module.
import pytest

from conftest import run

MISSING_MODULE = "/nonexistent/libcvdomainkeys.so"


def test_version_comes_from_the_project():
    got = run("--version")
    assert (got.returncode, got.stdout, got.stderr) == (0, b"cvdk 1.0.0\n", b"")


HELP_CASES = [
    pytest.param(["--help"], b"Usage: cvdk [--module PATH] COMMAND", b"keygen", id="global long"),
    pytest.param(["-h"], b"Usage: cvdk [--module PATH] COMMAND", b"request [TEXT]", id="global short"),
    pytest.param(["sign", "--help"], b"Usage: cvdk sign MESSAGE", b"--header-canon", id="sign"),
    pytest.param(["verify", "--help"], b"Usage: cvdk verify MESSAGE", b"--sender", id="verify"),
    pytest.param(["request", "-h"], b"Usage: cvdk request", b"standard input", id="request"),
    pytest.param(["keygen", "--help"], b"Usage: cvdk keygen --out FILE", b"--force", id="keygen"),
    pytest.param(["keygen", "--help"], b"Usage: cvdk keygen --out FILE", b"ed25519", id="keygen ed25519"),
    pytest.param(["testkey", "--help"], b"Usage: cvdk testkey [OPTION]... DOMAIN SELECTOR KEYFILE",
                 b"4 the record does not match the key", id="testkey"),
    pytest.param(["verify", "--help"], b"Usage: cvdk verify MESSAGE", b"--results", id="verify results"),
    pytest.param(["verify", "--help"], b"Usage: cvdk verify MESSAGE", b"--accept-rsa-sha1",
                 id="verify accept-rsa-sha1"),
    pytest.param(["--help"], b"Usage: cvdk [--module PATH] COMMAND", b"testkey DOMAIN SELECTOR KEYFILE",
                 id="global names testkey"),
    pytest.param(["--module", MISSING_MODULE, "sign", "--help"], b"Usage: cvdk sign", b"--crlf",
                 id="help needs no module"),
    # Where the line between the module and the engine built into cvdk runs, said where it runs.
    pytest.param(["--help"], b"Usage: cvdk [--module PATH] COMMAND",
                 b"Commands that speak for the module (every reply and verdict is the loaded "
                 b"module's):\n  sign MESSAGE", id="global names the module's commands"),
    pytest.param(["--help"], b"Usage: cvdk [--module PATH] COMMAND",
                 b"Commands judged by the engine built into cvdk, not by the loaded module (they "
                 b"load\nnone, and refuse --module):\n  verify --results MESSAGE",
                 id="global names the engine's commands"),
    pytest.param(["verify", "--help"], b"Usage: cvdk verify MESSAGE",
                 b"With --results the message is judged by the engine built into cvdk, not by the "
                 b"loaded\nmodule", id="verify results judged by the engine"),
    pytest.param(["testkey", "--help"], b"Usage: cvdk testkey",
                 b"The record and the key are read by the engine built into cvdk, not by the "
                 b"loaded module", id="testkey judged by the engine"),
]


@pytest.mark.parametrize("args,first_line,mentions", HELP_CASES)
def test_help_goes_to_stdout_and_succeeds(args, first_line, mentions):
    got = run(*args)
    assert got.returncode == 0
    assert got.stdout.startswith(first_line)
    assert mentions in got.stdout
    assert got.stderr == b""


SIGN = ["sign", "m.eml", "--domain", "example.com", "--selector", "s1", "--key", "k.pem"]

# Every row fails before the module is loaded, so a module that does not exist changes nothing.
USAGE_CASES = [
    pytest.param([], "", "missing command (sign, verify, request, keygen, testkey, arc-sign or arc-verify)", id="no command"),
    pytest.param(["frobnicate"], "", "unknown command 'frobnicate'", id="unknown command"),
    pytest.param(["--frob", "sign"], "", "unrecognized option '--frob'", id="unknown global option"),
    pytest.param(["-x"], "", "invalid option -- 'x'", id="unknown short option"),
    pytest.param(["--module"], "", "option '--module' needs a value", id="global option without value"),
    pytest.param(SIGN + ["--colour"], " sign", "unrecognized option '--colour'", id="sign unknown option"),
    pytest.param(SIGN[:4] + SIGN[6:], " sign", "missing --selector", id="sign without selector"),
    pytest.param(SIGN[:1] + SIGN[2:], " sign", "missing MESSAGE", id="sign without message"),
    pytest.param(SIGN + ["--key"], " sign", "option '--key' needs a value", id="sign option at the end without value"),
    pytest.param(SIGN + ["other.eml"], " sign", "unexpected argument 'other.eml'", id="sign two messages"),
    pytest.param(SIGN + ["--message", "other.eml"], " sign", "give the message file only once",
                 id="sign message given twice"),
    pytest.param(SIGN + ["--algorithm", "RSA-SHA256"], " sign", "bad --algorithm 'RSA-SHA256' (rsa-sha256 or rsa-sha1)",
                 id="algorithm names are case sensitive"),
    pytest.param(SIGN + ["--algorithm=rsa-sha512"], " sign", "bad --algorithm 'rsa-sha512'", id="unknown algorithm"),
    pytest.param(SIGN + ["--header-canon", "Relaxed"], " sign", "bad --header-canon 'Relaxed' (simple or relaxed)",
                 id="header canon case sensitive"),
    pytest.param(SIGN + ["--body-canon", "nofws"], " sign", "bad --body-canon 'nofws' (simple or relaxed)",
                 id="unknown body canon"),
    pytest.param(SIGN + ["--max-length", "12abc"], " sign", "bad --max-length '12abc'", id="max length with letters"),
    pytest.param(SIGN + ["--max-length=-1"], " sign", "bad --max-length '-1'", id="negative max length"),
    pytest.param(SIGN + ["--max-length", "2147483648"], " sign", "bad --max-length '2147483648'",
                 id="max length beyond 31 bits"),
    pytest.param(SIGN + ["--identity", "user@example.org"], " sign",
                 "--identity 'user@example.org' must contain the --domain value 'example.com'",
                 id="identity outside the domain"),
    pytest.param(["sign", "m.eml", "--domain", "exa<mple.com", "--selector", "s1", "--key", "k.pem"], " sign",
                 "'exa<mple.com' cannot be passed in a request (it holds '<' or '>')", id="marker text in a value"),
    pytest.param(["sign", "dir>/m.eml", "--domain", "example.com", "--selector", "s1", "--key", "k.pem"], " sign",
                 "'dir>/m.eml' cannot be passed in a request", id="marker text in the message path"),
    pytest.param(["verify", "m.eml", "--domain", "example.com"], " verify", "missing --sender",
                 id="verify without sender"),
    pytest.param(["verify", "--domain", "example.com", "--sender", "a@example.com"], " verify", "missing MESSAGE",
                 id="verify without message"),
    pytest.param(["verify", "m.eml", "--domain", "example.com", "--sender", "<a@example.com>"], " verify",
                 "'<a@example.com>' cannot be passed in a request", id="verify sender in angle brackets"),
    pytest.param(["request", "<A>", "<B>"], " request", "unexpected argument '<B>'", id="request two texts"),
    pytest.param(["keygen"], " keygen", "missing --out", id="keygen without out"),
    pytest.param(["keygen", "--out", "k.pem", "--bits", "3072"], " keygen", "bad --bits '3072' (1024, 2048 or 4096)",
                 id="keygen odd key size"),
    pytest.param(["keygen", "--out", "k.pem", "--selector", "s1"], " keygen", "--selector and --domain go together",
                 id="keygen selector alone"),
    pytest.param(["keygen", "--out", "k.pem", "--selector", "s 1", "--domain", "example.com"], " keygen",
                 "bad DNS name 's 1'", id="keygen selector with a blank"),
    pytest.param(["testkey", "example.com", "s1"], " testkey", "missing KEYFILE", id="testkey without key file"),
    pytest.param(["testkey"], " testkey", "missing DOMAIN", id="testkey without arguments"),
    pytest.param(["testkey", "example.com", "s1", "k.pem", "more"], " testkey", "unexpected argument 'more'",
                 id="testkey with a fourth argument"),
    pytest.param(["testkey", "exa mple.com", "s1", "k.pem"], " testkey", "bad DNS name 'exa mple.com'",
                 id="testkey domain with a blank"),
    pytest.param(["verify", "m.eml", "--domain", "example.com", "--sender", "a@example.com", "--results=yes"],
                 " verify", "unrecognized option '--results=yes'", id="verify results takes no value"),
    pytest.param(["verify", "m.eml", "--domain", "example.com", "--sender", "a@example.com", "--accept-rsa-sha1"],
                 " verify", "--accept-rsa-sha1 goes with --results", id="verify accept-rsa-sha1 alone"),
    # The commands judged by the engine built into cvdk load no module, and say so when given one.
    pytest.param(["verify", "m.eml", "--domain", "example.com", "--sender", "a@example.com", "--results"],
                 " verify", "--results does not go with --module: the engine built into cvdk judges it, and "
                 "no module is loaded", id="verify results with a module"),
    pytest.param(["testkey", "example.com", "s1", "k.pem"], " testkey",
                 "--module does not go with testkey: the engine built into cvdk judges it, and no module is "
                 "loaded", id="testkey with a module"),
]


@pytest.mark.parametrize("args,command,message", USAGE_CASES)
def test_usage_errors_exit_2_with_a_hint(args, command, message, tmp_path):
    got = run("--module", MISSING_MODULE, *args, cwd=tmp_path)
    lines = got.stderr.decode().splitlines()
    assert got.returncode == 2
    assert got.stdout == b""
    assert lines[0].startswith(f"cvdk{command}: {message}")
    assert lines[1:] == [f"Try 'cvdk{command} --help' for more information."]
    assert list(tmp_path.iterdir()) == []


# Accepted command lines reach the point of loading the module, which here does not exist: exit 1
# with the loader's complaint, not 2.
ACCEPTED_CASES = [
    pytest.param(["--module", MISSING_MODULE, "request", "<COMMAND>VERIFY</COMMAND>"], id="module before command"),
    pytest.param(["request", "--module", MISSING_MODULE, "<COMMAND>VERIFY</COMMAND>"], id="module after command"),
    pytest.param(["request", "<COMMAND>VERIFY</COMMAND>", f"--module={MISSING_MODULE}"], id="module with ="),
    pytest.param(["verify", "--domain=example.com", "--sender", "a@example.com", "--module", MISSING_MODULE,
                  "--", "-m.eml"], id="double dash ends options"),
    pytest.param(["--module", "/nonexistent/other.so", "verify", "--message", "m.eml", "--domain", "example.com",
                  "--sender=a@example.com", "--module", MISSING_MODULE], id="last module wins"),
]


@pytest.mark.parametrize("args", ACCEPTED_CASES)
def test_accepted_command_lines_reach_the_module(args):
    got = run(*args)
    assert got.returncode == 1
    assert got.stdout == b""
    assert got.stderr.decode().startswith(f"cvdk: cannot load the module {MISSING_MODULE}: ")


def test_module_without_entry_points_is_refused(tmp_path):
    # libcrypto is a real shared library, but no mail server module.
    libcrypto = "/usr/lib/x86_64-linux-gnu/libcrypto.so.3"
    got = run("--module", libcrypto, "request", "<COMMAND>VERIFY</COMMAND>")
    assert got.returncode == 1
    assert got.stdout == b""
    assert got.stderr.decode().startswith(f"cvdk: the module {libcrypto} does not export CV_Initialize")


def test_file_that_is_no_library_is_refused(tmp_path):
    not_a_library = tmp_path / "libfake.so"
    not_a_library.write_text("not an ELF file\n")
    got = run("request", "--module", not_a_library, "<COMMAND>VERIFY</COMMAND>")
    assert got.returncode == 1
    assert got.stderr.decode().startswith(f"cvdk: cannot load the module {not_a_library}: ")
