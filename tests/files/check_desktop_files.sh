#!/usr/bin/env bash
# check_desktop_files.sh -- the files Callisk installs for desktops and
# servers, checked by the tools that read them:
#   desktop entry (desktop-file-validate), AppStream metainfo (appstreamcli,
#   without network), its newest release against the build's version, the
#   manual page (groff warnings, each entry once), the SVG icon (well-formed
#   XML) and the systemd unit's hardening settings.
#   check_desktop_files.sh SOURCE_DIR BUILD_DIR VERSION
set -euo pipefail
src=$1 build=$2 version=$3
fail=0
step() { echo "-- $*"; }
bad() { echo "FAIL: $*"; fail=1; }

step "desktop entry"
desktop-file-validate "$src/assets/callisk.desktop" || bad "desktop entry"
# callisk: links open Callisk with the link as its argument.
grep -qx 'MimeType=.*x-scheme-handler/callisk;.*' "$src/assets/callisk.desktop" || bad "desktop entry: no callisk: links"
grep -qx 'Exec=callisk %u' "$src/assets/callisk.desktop" || bad "desktop entry: Exec does not take the link (%u)"

step "AppStream metainfo"
appstreamcli validate --no-net --strict "$src/assets/callisk.metainfo.xml" || bad "metainfo"
newest=$(python3 -c 'import sys, xml.etree.ElementTree as E
r = E.parse(sys.argv[1]).getroot().find("releases/release")
print(r.get("version") if r is not None else "")' "$src/assets/callisk.metainfo.xml")
[ "$newest" = "$version" ] || bad "newest release in the metainfo is '$newest', the build's version $version"

step "manual page"
warnings=$(groff -man -Tutf8 -ww -z "$build/callisk.1" 2>&1 || true)
[ -z "$warnings" ] || bad "groff: $warnings"
grep -q "Callisk $version" "$build/callisk.1" || bad "manual page does not carry version $version"
# Each option or entry is described once.
twice=$(awk 'prev == ".TP" && /^\.BI? / { print $2 } { prev = $0 }' "$build/callisk.1" | sort | uniq -d)
[ -z "$twice" ] || bad "manual page describes twice: $twice"

step "SVG icon"
python3 -c 'import sys, xml.etree.ElementTree as E
r = E.parse(sys.argv[1]).getroot()
assert r.tag.endswith("svg") and r.get("viewBox") == "0 0 128 128", r.attrib' \
  "$src/assets/callisk.svg" || bad "SVG icon"

step "systemd unit"
unit="$build/callisk.service"
for want in "DynamicUser=yes" "StateDirectory=callisk" "ProtectSystem=strict" "ProtectHome=yes" \
            "NoNewPrivileges=yes" "PrivateTmp=yes" "RestrictAddressFamilies=AF_UNIX AF_INET" \
            "KillSignal=SIGTERM"; do
  grep -qx "$want" "$unit" || bad "unit lacks $want"
done
grep -q "^MemoryMax=" "$unit" || bad "unit lacks MemoryMax"
grep -q "^ExecStart=.*/callisk --headless -config /var/lib/callisk/" "$unit" || bad "unit ExecStart"
grep -q "^WantedBy=" "$unit" || bad "unit cannot be enabled"

[ $fail -eq 0 ] && echo "desktop and server files: all checks passed"
exit $fail
