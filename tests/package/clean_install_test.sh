#!/usr/bin/env bash
# clean_install_test.sh: installs the Debian package on a clean machine (a minimal Debian made with
# debootstrap in build/clean-root, with nothing but the base system and the manual page reader
# man-db) and starts the installed program there: the package must bring every library the program
# needs. The program, with an empty port map, must put its window up on a virtual display of this
# machine (which it reaches through the display's abstract socket) and wait for RUN; and
# "man software-updater" must show its manual page. Needs root (debootstrap, chroot).
# Usage: tests/package/clean_install_test.sh PACKAGE.deb
set -euo pipefail
cd "$(dirname "$0")/../.."

deb=${1:?usage: clean_install_test.sh PACKAGE.deb}
root=$PWD/build/clean-root
WINDOW_WAIT_S=60
# The suite and mirror of this machine's own Debian.
. /etc/os-release
suite=${VERSION_CODENAME:-bookworm}
mirror=$(sed -n 's/^URIs: *\(http[^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}

unmount() { umount "$root/proc" 2>/dev/null || true; }
cleanup() { unmount; rm -rf "$root"; }
trap cleanup EXIT
cleanup
echo "clean install: making a minimal $suite in build/clean-root"
debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$PWD/build/clean-root.log" 2>&1 ||
  { tail -n 20 "$PWD/build/clean-root.log" >&2; exit 1; }
mount -t proc proc "$root/proc"
cp "$deb" "$root/tmp/"
echo "clean install: apt installs man-db, then $(basename "$deb") and what it depends on"
# apt's complaints about the bare chroot (no /dev/pts, no init system) are shown only when it fails.
for what in man-db "/tmp/$(basename "$deb")"; do
  chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "$what" >"$PWD/build/clean-root-apt.log" 2>&1 || { cat "$PWD/build/clean-root-apt.log" >&2; exit 1; }
done
missing=$(chroot "$root" ldd /usr/bin/software-updater | grep 'not found' || true)
[ -z "$missing" ] || { echo "clean install: libraries not found: $missing" >&2; exit 1; }

chroot "$root" env -i PATH=/usr/bin:/bin HOME=/root DISPLAY="$DISPLAY" XDG_RUNTIME_DIR=/tmp \
  SOFTWARE_UPDATER_PORTS=COM1=/nonexistent/no-serial-device software-updater >"$root/tmp/out.txt" 2>&1 &
program=$!
window=$(timeout "$WINDOW_WAIT_S" xdotool search --sync --onlyvisible --name '^Software Updater$' | head -n 1 || true)
running=0
kill -0 "$program" 2>/dev/null && running=1
kill "$program" 2>/dev/null || true
wait "$program" 2>/dev/null || true
if [ -z "$window" ] || [ "$running" != 1 ] || ! grep -q '^COM1 = /nonexistent/no-serial-device$' "$root/tmp/out.txt"; then
  echo "clean install: the installed program did not put its window up and wait for RUN:" >&2
  cat "$root/tmp/out.txt" >&2
  exit 1
fi
echo "clean install: the installed program started on a clean machine and waited for RUN"

# The manual pages as a user reads them: man finds each program's page by its name and formats it
# whole, with no complaint.
for program in $(chroot "$root" dpkg -L software-updater | sed -n 's|^/usr/bin/||p'); do
  page=$(chroot "$root" env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 MANPAGER=cat MANWIDTH=80 \
    man "$program" 2>"$root/tmp/man-errors.txt") || { cat "$root/tmp/man-errors.txt" >&2; exit 1; }
  if [ -s "$root/tmp/man-errors.txt" ] || ! grep -q "^ *$program - " <<<"$page" || ! grep -q '^EXIT STATUS' <<<"$page"; then
    echo "clean install: man $program did not show the program's manual page:" >&2
    cat "$root/tmp/man-errors.txt" >&2
    head -n 20 <<<"$page" >&2
    exit 1
  fi
  echo "clean install: man $program shows the program's manual page"
done
