#!/usr/bin/env python3
"""pack.py: makes the texts the two packages ship and the packages themselves, the same bytes from
the same commit wherever and whenever they are built.

  pack.py man SOURCE.scd OUT.gz              a manual page from its scdoc source, gzip'd
  pack.py gzip SOURCE OUT.gz                 gzip -9n: no name, no time stamp
  pack.py crlf SOURCE OUT                    a text with Windows line ends
  pack.py copyright HEADER LICENSE OUT       the machine-readable copyright file with the licence
  pack.py release-notes CHANGELOG OUT        every release of the changelog, newest first
  pack.py metainfo TEMPLATE CHANGELOG OUT    the AppStream metadata with the changelog's releases
  pack.py deb ROOT CONTROL CHANGELOG OUTDIR  the Debian package of an installed tree
  pack.py zip ROOT OUT.zip                   the zip of an installed tree

Time stamps come from SOURCE_DATE_EPOCH, else from the last commit of the source tree, else from
the changelog's newest entry; the manual pages are dated by the release, the changelog's newest entry.
"""

import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
from xml.sax.saxutils import escape

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GZIP_LEVEL = 9
ZIP_LEVEL = 9
XZ_LEVEL = 6
DIRECTORY_MODE = 0o755
FILE_MODE = 0o644
PROGRAM_MODE = 0o755
ZIP_UNIX_SYSTEM = 3  # "made on Unix": the mode bits in the upper half of external_attr count
ZIP_EARLIEST_YEAR = 1980  # the zip format counts time from 1980
ELF_MAGIC = b"\x7fELF"


def fail(message):
    sys.stderr.write(f"pack.py: {message}\n")
    sys.exit(1)


def run(command, **options):
    """Runs a command; its failure ends this script with its output."""
    result = subprocess.run(command, capture_output=True, **options)
    if result.returncode != 0:
        fail(f"{' '.join(command)} failed:\n{result.stdout.decode()}{result.stderr.decode()}")
    return result.stdout


def changelog_entries(changelog):
    """Every entry of a Debian changelog, newest first: dicts of version, timestamp, date and the
    change lines as written (the entry's own indentation kept, its heading left out)."""
    text = run(["dpkg-parsechangelog", "-l", changelog, "--all", "--format", "rfc822"]).decode()
    entries = []
    for stanza in re.split(r"\n\s*\n", text.strip()):
        fields, changes, in_changes = {}, [], False
        for line in stanza.splitlines():
            if in_changes and line.startswith(" "):
                changes.append("" if line == " ." else line[1:])
                continue
            in_changes = False
            name, _, value = line.partition(":")
            fields[name] = value.strip()
            in_changes = name == "Changes"
        # The first change line repeats the entry's heading, "name (version) distribution; urgency".
        body = changes[1:]
        while body and not body[0].strip():
            body.pop(0)
        entries.append({"version": fields["Version"], "timestamp": int(fields["Timestamp"]),
                        "date": fields["Date"], "changes": body})
    return entries


def change_items(lines):
    """The "  * ..." items of an entry, each joined into one line of text."""
    items = []
    for line in lines:
        stripped = line.strip()
        if stripped.startswith("* "):
            items.append(stripped[2:])
        elif stripped and items:
            items[-1] += " " + stripped
    return items


def source_date_epoch(changelog=None):
    value = os.environ.get("SOURCE_DATE_EPOCH", "")
    if value:
        if not value.isdigit():
            fail(f"SOURCE_DATE_EPOCH is {value!r}, not a count of seconds")
        return int(value)
    if os.path.isdir(os.path.join(SOURCE_DIR, ".git")) or os.path.isfile(os.path.join(SOURCE_DIR, ".git")):
        commit_time = subprocess.run(["git", "-C", SOURCE_DIR, "log", "-1", "--format=%ct"],
                                     capture_output=True, text=True)
        if commit_time.returncode == 0 and commit_time.stdout.strip().isdigit():
            return int(commit_time.stdout.strip())
    if changelog:
        return changelog_entries(changelog)[0]["timestamp"]
    fail("no time for the files: set SOURCE_DATE_EPOCH, or build from a git checkout")


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def gzip_bytes(data):
    # gzip itself, as Debian's tools compress: -n leaves out the name and the time stamp.
    return run(["gzip", f"-{GZIP_LEVEL}", "-n", "-c"], input=data)


def make_man(source, out):
    changelog = os.path.join(SOURCE_DIR, "packaging", "changelog")
    environment = dict(os.environ, SOURCE_DATE_EPOCH=str(changelog_entries(changelog)[0]["timestamp"]))
    page = run(["scdoc"], input=read_bytes(source), env=environment)
    write_bytes(out, gzip_bytes(page))


def make_crlf(source, out):
    text = read_bytes(source).replace(b"\r\n", b"\n")
    write_bytes(out, text.replace(b"\n", b"\r\n"))


def make_copyright(header, licence, out):
    """The header's paragraphs, then a stand-alone License paragraph with the licence's text from
    its permission notice on (the copyright line belongs to the header's Files paragraph)."""
    with open(licence) as f:
        lines = f.read().splitlines()
    start = next((i for i, line in enumerate(lines) if line.startswith("Permission")), None)
    if start is None:
        fail(f"{licence}: no permission notice")
    with open(header) as f:
        text = f.read().rstrip("\n") + "\n\nLicense: MIT\n"
    for line in lines[start:]:
        text += " .\n" if not line.strip() else f" {line}\n"
    with open(out, "w") as f:
        f.write(text)


def make_release_notes(changelog, out):
    text = "Software Updater: release notes\n"
    for entry in changelog_entries(changelog):
        day = time.strftime("%Y-%m-%d", time.gmtime(entry["timestamp"]))
        heading = f"Version {entry['version']}, {day}"
        text += f"\n{heading}\n{'=' * len(heading)}\n\n" + "\n".join(entry["changes"]).rstrip() + "\n"
    with open(out, "w") as f:
        f.write(text)


def make_metainfo(template, changelog, out):
    """The template with its empty <releases/> replaced by the changelog's releases."""
    releases = ["<releases>"]
    for entry in changelog_entries(changelog):
        day = time.strftime("%Y-%m-%d", time.gmtime(entry["timestamp"]))
        releases.append(f'    <release version="{escape(entry["version"])}" date="{day}">')
        releases.append("      <description>")
        releases.append("        <ul>")
        releases += [f"          <li>{escape(item)}</li>" for item in change_items(entry["changes"])]
        releases += ["        </ul>", "      </description>", "    </release>"]
    releases.append("  </releases>")
    with open(template) as f:
        text = f.read()
    if text.count("<releases/>") != 1:
        fail(f"{template}: needs one <releases/> for the changelog's releases")
    with open(out, "w") as f:
        f.write(text.replace("<releases/>", "\n".join(releases)))


def tree_files(root):
    """Every file below root, as sorted relative paths."""
    found = []
    for folder, _, files in os.walk(root):
        found += [os.path.relpath(os.path.join(folder, name), root) for name in files]
    return sorted(found)


def settle_tree(root, epoch, program_folders):
    """Fixed modes and times: folders and programs 0755, other files 0644, everything at epoch."""
    for folder, folders, files in os.walk(root):
        os.chmod(folder, DIRECTORY_MODE)
        relative = os.path.relpath(folder, root)
        for name in files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                fail(f"{path}: a link; the packages hold only files")
            os.chmod(path, PROGRAM_MODE if relative in program_folders else FILE_MODE)
    for folder, folders, files in os.walk(root):
        for name in files + folders:
            os.utime(os.path.join(folder, name), (epoch, epoch))
    os.utime(root, (epoch, epoch))


def make_deb(root, control, changelog, outdir):
    """The package of the installed tree root (its programs stripped as Debian strips them), with
    its control file made by dpkg-gencontrol from control, the changelog's version and the library
    dependencies that dpkg-shlibdeps finds, and the md5sums."""
    epoch = source_date_epoch(changelog)
    programs = [path for path in tree_files(root) if read_bytes(os.path.join(root, path))[:4] == ELF_MAGIC]
    for program in programs:
        run(["strip", "--remove-section=.comment", "--remove-section=.note", os.path.join(root, program)])
    settle_tree(root, epoch, {"usr/bin"})
    with tempfile.TemporaryDirectory() as work:
        # Both tools read the package's description from debian/control of their working folder.
        os.mkdir(os.path.join(work, "debian"))
        shutil.copy(control, os.path.join(work, "debian", "control"))
        shutil.copy(changelog, os.path.join(work, "debian", "changelog"))
        root_path = os.path.abspath(root)
        if programs:
            run(["dpkg-shlibdeps", "-Tdebian/substvars"] + [os.path.join(root_path, p) for p in programs], cwd=work)
        else:
            write_bytes(os.path.join(work, "debian", "substvars"), b"")
        os.makedirs(os.path.join(root, "DEBIAN"), exist_ok=True)
        run(["dpkg-gencontrol", "-Tdebian/substvars", "-fdebian/files", f"-P{root_path}"], cwd=work)
    sums = "".join(f"{hashlib.md5(read_bytes(os.path.join(root, path))).hexdigest()}  {path}\n"
                   for path in tree_files(root) if not path.startswith("DEBIAN/"))
    with open(os.path.join(root, "DEBIAN", "md5sums"), "w") as f:
        f.write(sums)
    settle_tree(os.path.join(root, "DEBIAN"), epoch, set())
    os.utime(root, (epoch, epoch))
    os.makedirs(outdir, exist_ok=True)
    # dpkg-deb orders the members, takes root as owner and the time from SOURCE_DATE_EPOCH; one
    # compressor thread, since xz splits its output differently with several.
    environment = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
    output = run(["dpkg-deb", "--root-owner-group", "-Zxz", f"-z{XZ_LEVEL}", "--threads-max=1",
                  "--build", root, outdir], env=environment).decode()
    print(output.strip())


def make_zip(root, out):
    """The zip of every file below root, in sorted order, each at the same time, 0644 (programs, the
    .exe files, 0755), with no folder entries and no extra fields."""
    epoch = source_date_epoch(os.path.join(SOURCE_DIR, "packaging", "changelog"))
    stamp = time.gmtime(epoch)[:6]
    if stamp[0] < ZIP_EARLIEST_YEAR:
        fail(f"{epoch}: before the earliest time a zip can hold")
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with zipfile.ZipFile(out + ".new", "w") as archive:
        for path in tree_files(root):
            info = zipfile.ZipInfo(path.replace(os.sep, "/"), date_time=stamp)
            info.create_system = ZIP_UNIX_SYSTEM
            mode = PROGRAM_MODE if path.lower().endswith(".exe") else FILE_MODE
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, read_bytes(os.path.join(root, path)), compresslevel=ZIP_LEVEL)
    os.replace(out + ".new", out)
    print(f"pack.py: built {out}")


COMMANDS = {
    "man": (make_man, 2),
    "gzip": (lambda source, out: write_bytes(out, gzip_bytes(read_bytes(source))), 2),
    "crlf": (make_crlf, 2),
    "copyright": (make_copyright, 3),
    "release-notes": (make_release_notes, 2),
    "metainfo": (make_metainfo, 3),
    "deb": (make_deb, 4),
    "zip": (make_zip, 2),
}


def main(argv):
    if len(argv) < 2 or argv[1] not in COMMANDS or len(argv) - 2 != COMMANDS[argv[1]][1]:
        sys.stderr.write(__doc__)
        return 2
    COMMANDS[argv[1]][0](*argv[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
