#!/usr/bin/env bash
# Checks the Debian package with the distribution's own tools: lintian on the .deb (no error and
# no warning may remain), appstreamcli on its AppStream metadata, desktop-file-validate on its
# desktop entry. lintian's remaining notes, informational, are left as they are:
# binary-has-unneeded-section .comment — CPack strips with plain `strip`, which keeps the
# compilers' version strings (a few hundred bytes); dh_strip would remove them;
# spelling-error-in-binary invalide — the French window text "Nom d'hôte invalide", not an
# English misspelling.
# Prints the package's installed size and the program's size.
# usage: scripts/check-package.sh DEB
set -euo pipefail
deb=$(readlink -f "${1:?usage: scripts/check-package.sh DEB}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
status=0

echo "== lintian $(basename "$deb")"
lintian --fail-on error,warning --display-info --show-overrides "$deb" || status=1

echo "== appstreamcli validate"
appstreamcli validate --no-net --pedantic --explain \
  "$work/root/usr/share/metainfo/fr.talvio.updater.metainfo.xml" || status=1

echo "== desktop-file-validate"
# It exits 0 after warnings and hints: any message counts.
desktop-file-validate "$work/root/usr/share/applications/talvio-updater.desktop" >"$work/dfv" 2>&1 ||
  status=1
if [ -s "$work/dfv" ]; then cat "$work/dfv"; status=1; fi

echo "== sizes"
echo "installed size: $(dpkg-deb -f "$deb" Installed-Size) KiB"
echo "program: $(stat -c %s "$work/root/usr/bin/talvio-updater") bytes"
echo "package file: $(stat -c %s "$deb") bytes"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"
echo "Recommends: $(dpkg-deb -f "$deb" Recommends)"
[ $status -eq 0 ] && echo "package checks passed" || echo "package checks FAILED"
exit $status
