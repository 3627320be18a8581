#!/usr/bin/env bash
# Installs the build into a fresh prefix for the window tests, and checks the layout: the
# executable in lib/quillmarrow with website/ beside it as a relative link to
# share/quillmarrow/website (which the content server follows), a relative link to the
# executable in bin, and the desktop files: a desktop entry that desktop-file-validate
# accepts and whose icon and metainfo are installed under the same id.
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR PREFIX SOURCE_DIR}
prefix=${2:?usage: $0 BUILD_DIR PREFIX SOURCE_DIR}
source_dir=${3:?usage: $0 BUILD_DIR PREFIX SOURCE_DIR}
readonly kAppId=org.quillmarrow.Quillmarrow
readonly kIconSizes=(48 256)

fail() {
  echo "FAIL (install_layout): $*" >&2
  exit 1
}

expect_link() {
  local link=$1 expected=$2 target
  [ -L "$link" ] || fail "$link is not a symbolic link"
  target=$(readlink "$link")
  [ "$target" = "$expected" ] || fail "$link points to $target, expected $expected"
}

rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

app=$prefix/lib/quillmarrow
if [ ! -x "$app/quillmarrow" ] || [ -L "$app/quillmarrow" ]; then
  fail "no executable at $app/quillmarrow"
fi
expect_link "$prefix/bin/quillmarrow" ../lib/quillmarrow/quillmarrow
expect_link "$app/website" ../../share/quillmarrow/website
[ -d "$prefix/share/quillmarrow/website" ] && [ ! -L "$prefix/share/quillmarrow/website" ] ||
  fail "no directory at $prefix/share/quillmarrow/website"
diff -r "$source_dir/website" "$app/website/" >/dev/null || fail "$app/website differs from website/"

entry=$prefix/share/applications/$kAppId.desktop
[ -f "$entry" ] || fail "no desktop entry at $entry"
grep -qx 'Exec=quillmarrow' "$entry" || fail "the desktop entry does not run quillmarrow"
grep -qx "Icon=$kAppId" "$entry" || fail "the desktop entry's icon is not $kAppId"
command -v desktop-file-validate >/dev/null || fail "desktop-file-validate (desktop-file-utils) is missing"
desktop-file-validate "$entry" || fail "desktop-file-validate rejects $entry"

icons=$prefix/share/icons/hicolor
[ -f "$icons/scalable/apps/$kAppId.svg" ] || fail "no scalable icon $kAppId.svg"
for size in "${kIconSizes[@]}"; do
  png=$icons/${size}x$size/apps/$kAppId.png
  [ "$(identify -format '%wx%h' "$png" 2>/dev/null)" = "${size}x$size" ] ||
    fail "$png is missing or not $size by $size pixels"
done
[ -f "$prefix/share/metainfo/$kAppId.metainfo.xml" ] || fail "no AppStream metainfo for $kAppId"
man_page=$prefix/share/man/man1/quillmarrow.1.gz
gzip -t "$man_page" 2>/dev/null || fail "no compressed manual page at $man_page"
echo "PASS (install_layout)"
