#!/usr/bin/env python3
"""check_packages.py: what the two packages hold, against what the build says they must: the Debian
package's name, version, architecture, declared library dependencies and files; the Windows zip's
program and user guide. Prints every problem found; exit status 1 when there is one.

usage: tests/package/check_packages.py PACKAGE.deb PACKAGE.zip
"""

import io
import os
import re
import subprocess
import sys
import tarfile
import zipfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "app", "icon"))
import make_icon  # noqa: E402
ICON_SIZES = (16, 32, 48, 64, 128, 256)
# The Qt libraries the program links; the package must name each one as a dependency.
QT_LIBRARIES = ("libqt6widgets6", "libqt6gui6", "libqt6core6")
RUNTIME_LIBRARIES = ("libc6", "libstdc++6")


def project_version():
    with open(os.path.join(REPO, "CMakeLists.txt")) as f:
        match = re.search(r"project\(software_updater VERSION (\d+\.\d+\.\d+)", f.read())
    return match.group(1)


def deb_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", deb, field], capture_output=True, text=True, check=True).stdout.strip()


def check_deb(deb, version, problems):
    expected = {"Package": "software-updater", "Version": version, "Architecture": "amd64"}
    for field, value in expected.items():
        if deb_field(deb, field) != value:
            problems.append(f"{deb}: {field} is {deb_field(deb, field)!r}, expected {value!r}")
    depends = {re.split(r"[ (]", d.strip())[0] for d in deb_field(deb, "Depends").split(",") if d.strip()}
    for library in QT_LIBRARIES + RUNTIME_LIBRARIES:
        if library not in depends:
            problems.append(f"{deb}: Depends does not name {library} (it names {sorted(depends)})")
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
    files = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
    wanted = ["/usr/bin/software-updater", "/usr/share/applications/software-updater.desktop",
              "/usr/share/doc/software-updater/user-guide.md"]
    wanted += [f"/usr/share/icons/hicolor/{s}x{s}/apps/software-updater.png" for s in ICON_SIZES]
    for path in wanted:
        if path not in files:
            problems.append(f"{deb}: holds no {path}")
    # The icons are the program's picture, drawn for each size.
    tree = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tree)) as tar:
        for size in ICON_SIZES:
            member = f"./usr/share/icons/hicolor/{size}x{size}/apps/software-updater.png"
            try:
                data = tar.extractfile(member).read()
            except KeyError:
                continue  # reported above
            if data != make_icon.rgba_png(size):
                problems.append(f"{deb}: {member} is not the program's picture at {size}x{size}")
    program = [line for line in listing.splitlines() if line.endswith("./usr/bin/software-updater")]
    if program and not program[0].startswith("-rwxr-xr-x"):
        problems.append(f"{deb}: the program is not executable by all: {program[0]}")


def check_zip(path, version, problems):
    folder = f"software-updater-{version}-windows-x86/"
    with zipfile.ZipFile(path) as z:
        names = set(z.namelist())
        for name in ("updater.exe", "user-guide.txt"):
            if folder + name not in names:
                problems.append(f"{path}: holds no {folder}{name} (it holds {sorted(names)})")
        if folder + "updater.exe" in names and not z.read(folder + "updater.exe").startswith(b"MZ"):
            problems.append(f"{path}: updater.exe is no Windows program")
        if folder + "user-guide.txt" in names:
            guide = z.read(folder + "user-guide.txt")
            with open(os.path.join(REPO, "docs", "user-guide.md"), "rb") as f:
                source = f.read()
            if guide != source.replace(b"\n", b"\r\n"):
                problems.append(f"{path}: user-guide.txt is not the user guide with Windows line ends")


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    version = project_version()
    problems = []
    check_deb(argv[1], version, problems)
    check_zip(argv[2], version, problems)
    for problem in problems:
        print(f"package: {problem}")
    if not problems:
        print(f"package: both packages of version {version} hold what they must")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
