#!/usr/bin/env bash
# install_test.sh: builds both packages and checks what they hold; installs the Debian package on
# this machine as a user would (apt resolves its dependencies), checks the installed program, its
# desktop entry and icons, runs end-to-end scenarios against the installed program, and removes the
# package again; then the same package on a clean machine (clean_install_test.sh). Needs root.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/package
deb=$(ls build/packages/software-updater_*_amd64.deb)
zip=$(ls build/packages/software-updater-*-windows-x86.zip)
python3 tests/package/check_packages.py "$deb" "$zip"

remove() { apt-get purge -y -qq software-updater >/dev/null 2>&1 || true; }
trap remove EXIT
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq --no-install-recommends "./$deb" >/dev/null
program=$(command -v software-updater)
[ "$program" = /usr/bin/software-updater ] || { echo "install: software-updater is $program" >&2; exit 1; }
desktop-file-validate /usr/share/applications/software-updater.desktop
echo "install: /usr/bin/software-updater and its desktop entry are in place"

# A whole update (fast) found on COM3 at 115200, and a close before RUN with the icon check.
python3 tests/e2e/run.py --product linux --linux-exe "$program" --scenario discovery_com3_115200 \
  --scenario close_before_run --logs build/e2e-package-logs

remove
tests/linux/with-display bash tests/package/clean_install_test.sh "$deb"
