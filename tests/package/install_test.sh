#!/usr/bin/env bash
# install_test.sh: builds both packages and checks what they hold; has each checked by its
# ecosystem's own tools (lintian on the .deb, appstreamcli on its AppStream metadata,
# desktop-file-validate on its desktop entry), where any error or warning fails; builds both again
# in two clean clones and compares them byte for byte (reproducible_test.sh); installs the Debian
# package on this machine as a user would (apt resolves its dependencies), checks the installed
# program, its desktop entry and metadata, runs end-to-end scenarios against the installed
# program, and removes the package again; then the same package on a clean machine
# (clean_install_test.sh). Needs root.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/package
deb=$(ls build/packages/software-updater_*_amd64.deb)
zip=$(ls build/packages/software-updater-*-windows-x86.zip)
python3 tests/package/check_packages.py "$deb" "$zip" build/linux build/win32

# lintian shows its informational and pedantic tags too; an error or a warning fails.
lintian --display-info --pedantic --fail-on error,warning "$deb"
echo "package: lintian finds no error and no warning in $(basename "$deb")"
# The AppStream id's top-level domain is the reserved "invalid" of the maker's address (the
# Maintainer of packaging/control), which the validator cannot know and notes as a possible
# mistake: that note alone counts as pedantic; every other finding fails (--strict).
appstream_checks=(--no-net --strict --override=cid-maybe-not-rdns=pedantic)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
appstreamcli validate-tree "${appstream_checks[@]}" "$tree"

bash tests/package/reproducible_test.sh

remove() { apt-get purge -y -qq software-updater >/dev/null 2>&1 || true; rm -rf "$tree"; }
trap remove EXIT
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq --no-install-recommends "./$deb" >/dev/null
program=$(command -v software-updater)
[ "$program" = /usr/bin/software-updater ] || { echo "install: software-updater is $program" >&2; exit 1; }
desktop-file-validate /usr/share/applications/software-updater.desktop
metainfo=$(dpkg -L software-updater | grep '^/usr/share/metainfo/.*\.metainfo\.xml$')
appstreamcli validate "${appstream_checks[@]}" "$metainfo"
echo "install: /usr/bin/software-updater, its desktop entry and its AppStream metadata are in place"

# A whole update (fast) found on COM3 at 115200, and a close before RUN with the icon check.
python3 tests/e2e/run.py --product linux --linux-exe "$program" --scenario discovery_com3_115200 \
  --scenario close_before_run --logs build/e2e-package-logs

remove
tests/linux/with-display bash tests/package/clean_install_test.sh "$deb"
