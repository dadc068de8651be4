#!/usr/bin/env bash
# reproducible_test.sh: both packages are the same bytes however the same commit is built. Two
# clean clones of HEAD in two temporary folders of different names are packaged one after the
# other (so at different times), the second with another time zone, locale, umask and number of
# jobs, and only the products built; their packages must be byte for byte the same, and hold no
# path of the folder they were built in. When the working tree has no changes, the packages that
# scripts/package built here (build/packages), when there are any, must be the same as theirs too. diffoscope shows
# what differs. Usage: tests/package/reproducible_test.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
# How much of diffoscope's report is shown when packages differ.
REPORT_LINES=200

commit=$(git rev-parse HEAD)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
first=$scratch/a
second=$scratch/second-build-with-a-longer-name

clone() {
  git clone --quiet --no-checkout "$repo" "$1"
  git -C "$1" checkout --quiet --detach "$commit"
}

echo "reproducible: packaging $commit in two clean clones"
clone "$first"
(cd "$first" && PACKAGE_JOBS=2 bash scripts/package --products-only >"$scratch/first.log" 2>&1) ||
  { cat "$scratch/first.log" >&2; exit 1; }
clone "$second"
(cd "$second" && umask 0002 && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 PACKAGE_JOBS=1 \
  bash scripts/package --products-only >"$scratch/second.log" 2>&1) || { cat "$scratch/second.log" >&2; exit 1; }

# same A B: fails, with diffoscope's report, when the two packages differ.
failed=0
same() {
  if cmp -s "$1" "$2"; then
    echo "reproducible: $(basename "$1"): the same $(stat -c %s "$1") bytes in $3"
  else
    echo "reproducible: $(basename "$1") differs between $3:" >&2
    diffoscope --text - "$1" "$2" 2>&1 | head -n "$REPORT_LINES" >&2 || true
    failed=1
  fi
}

packages=$(cd "$first/build/packages" && ls)
[ "$(echo "$packages" | wc -l)" = 2 ] || { echo "reproducible: expected two packages, found: $packages" >&2; exit 1; }
for package in $packages; do
  same "$first/build/packages/$package" "$second/build/packages/$package" "the two clones"
done

# No path of the folders they were built in, in any file the packages hold.
mkdir "$scratch/contents"
dpkg-deb -x "$first"/build/packages/*.deb "$scratch/contents/deb"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
  "$first"/build/packages/*.zip "$scratch/contents/zip"
if found=$(grep -r -l -a -F -e "$first" -e "$scratch" "$scratch/contents"); then
  echo "reproducible: the path of the build folder is in: $found" >&2
  failed=1
fi

if [ -n "$(git status --porcelain)" ]; then
  echo "reproducible: the working tree has changes: build/packages not compared with the clones"
else
  for package in $packages; do
    if [ -e "build/packages/$package" ]; then
      same "build/packages/$package" "$first/build/packages/$package" "this build and a clone"
    else
      echo "reproducible: no build/packages/$package (scripts/package makes it) to compare with the clones"
    fi
  done
fi
exit "$failed"
