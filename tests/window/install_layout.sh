#!/usr/bin/env bash
# Installs the build into a fresh prefix for the window tests, and checks the layout:
# the executable and website/ together in lib/quillmarrow, a relative link to it in bin,
# and the desktop entry.
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR PREFIX SOURCE_DIR}
prefix=${2:?usage: $0 BUILD_DIR PREFIX SOURCE_DIR}
source_dir=${3:?usage: $0 BUILD_DIR PREFIX SOURCE_DIR}

fail() {
  echo "FAIL (install_layout): $*" >&2
  exit 1
}

rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

app=$prefix/lib/quillmarrow
if [ ! -x "$app/quillmarrow" ] || [ -L "$app/quillmarrow" ]; then
  fail "no executable at $app/quillmarrow"
fi
diff -r "$source_dir/website" "$app/website" >/dev/null || fail "$app/website differs from website/"
[ -L "$prefix/bin/quillmarrow" ] || fail "$prefix/bin/quillmarrow is not a symbolic link"
target=$(readlink "$prefix/bin/quillmarrow")
[ "$target" = ../lib/quillmarrow/quillmarrow ] || fail "bin/quillmarrow points to $target"

entry=$prefix/share/applications/quillmarrow.desktop
[ -f "$entry" ] || fail "no desktop entry at $entry"
grep -qx 'Exec=quillmarrow' "$entry" || fail "the desktop entry does not run quillmarrow"
command -v desktop-file-validate >/dev/null ||
  fail "desktop-file-validate is missing (Debian package desktop-file-utils)"
desktop-file-validate "$entry" || fail "desktop-file-validate rejects $entry"
echo "PASS (install_layout)"
