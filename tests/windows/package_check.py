# package_check.py -- the Windows administrator's zip holds what its README lists, under one
# folder of the package's name: the module and cvdk.exe as built, the header, the manual page
# that the header points to as plain text, the registry example and the README, the three texts
# with CR LF line ends.
#   python3 package_check.py ZIP BUILD_FOLDER SOURCE_TREE
import pathlib
import re
import sys
import zipfile

zip_path, build, source = (pathlib.Path(argument) for argument in sys.argv[1:4])
if not zip_path.exists():
    print(f"skipped: {zip_path} is not built (make windows-zip)")
    sys.exit(77)

folder = zip_path.stem
failures = []
with zipfile.ZipFile(zip_path) as package:
    names = sorted(package.namelist())
    want = sorted(f"{folder}/{name}" for name in
                  ("CVDomainKeys.dll", "cvdk.exe", "cvdomainkeys.h", "cvdomainkeys.3.txt",
                   "DNS-Lookup-Flags.reg", "README.txt"))
    if names != want:
        failures.append(f"entries {names}, want {want}")
    else:
        def entry(name):
            return package.read(f"{folder}/{name}")
        for name, built in (("CVDomainKeys.dll", build / "CVDomainKeys.dll"),
                            ("cvdk.exe", build / "cvdk.exe"),
                            ("cvdomainkeys.h", source / "include" / "cvdomainkeys.h")):
            if entry(name) != built.read_bytes():
                failures.append(f"{name} is not {built} (make windows-zip after a build)")
        for name in ("README.txt", "DNS-Lookup-Flags.reg", "cvdomainkeys.3.txt"):
            text = entry(name)
            if re.search(rb"(?<!\r)\n", text):
                failures.append(f"{name} has bare LF line ends")
        # The manual as words only: ASCII without the backspace overstrikes of a terminal, and
        # the part the header sends the host there for.
        manual = entry("cvdomainkeys.3.txt")
        if re.search(rb"[^\r\n\x20-\x7e]", manual):
            failures.append("cvdomainkeys.3.txt holds bytes other than printable ASCII")
        for words in (b"CVDOMAINKEYS(3)", b"REQUESTS", b"REPLIES", b"CVDK_REPLY_SIZE"):
            if words not in manual:
                failures.append(f"cvdomainkeys.3.txt lacks {words.decode()}")
        if b"cvdomainkeys.3.txt" not in entry("cvdomainkeys.h"):
            failures.append("cvdomainkeys.h does not point at cvdomainkeys.3.txt")
        registry = entry("DNS-Lookup-Flags.reg").decode("ascii")
        if not registry.startswith("Windows Registry Editor Version 5.00\r\n"):
            failures.append("DNS-Lookup-Flags.reg lacks the regedit header")
        # The 32-bit view of 64-bit Windows, where the 32-bit module reads its value.
        if ("[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Corvane\\Corvane]\r\n"
                '"DNS Lookup Flags"=dword:' not in registry):
            failures.append("DNS-Lookup-Flags.reg does not set the value in the 32-bit view")
        readme = entry("README.txt").decode("ascii")
        version = re.search(r"^project\(cvdomainkeys VERSION (\S+)",
                            (source / "CMakeLists.txt").read_text(), re.M).group(1)
        if not readme.startswith(f"CVDomainKeys {version} for Windows\r\n"):
            failures.append("README.txt does not name the version")
        if folder != f"CVDomainKeys-{version}-win32":
            failures.append(f"the package is named {folder}")

for failure in failures:
    print("FAIL:", failure)
if not failures:
    print(f"ok: {zip_path.name} holds {', '.join(n.split('/')[1] for n in names)}")
sys.exit(1 if failures else 0)
