#!/usr/bin/env bash
# Installs the device list and the udev rule generated from it:
#   install-config.sh KTSCAN_BIN [SYSCONFDIR] [UDEV_RULES_DIR]   (DESTDIR is honoured)
# An existing device list is kept (it holds the user's scanners); the rule is generated anew
# from the list in place. A list line that is no entry is reported and the others still count.
# The rule gives the scanners to the group `scanner`, which is created when missing (not for a
# staged install into DESTDIR, whose packager creates it).
set -euo pipefail
ktscan=$1
sysconfdir=${2:-/etc}
rulesdir=${3:-/etc/udev/rules.d}
here=$(cd "$(dirname "$0")/.." && pwd)
installed_list="$sysconfdir/ktscan/devices.conf"
list="${DESTDIR:-}$installed_list"
rule="${DESTDIR:-}$rulesdir/60-ktscan.rules"
mkdir -p "$(dirname "$list")" "$(dirname "$rule")"
if [ ! -e "$list" ]; then
    install -m 0644 "$here/packaging/devices.conf" "$list"
    echo "install-config: installed $list"
else
    echo "install-config: kept $list"
fi
tmp=$(mktemp "$rule.XXXXXX")
trap 'rm -f "$tmp"' EXIT
status=0
"$ktscan" udev-rule --devices "$list" --installed-list "$installed_list" > "$tmp" || status=$?
chmod 0644 "$tmp"
mv "$tmp" "$rule"
[ "$status" = 0 ] || echo "install-config: $list has lines that are no entry (above); the rule names the others"
if [ -z "${DESTDIR:-}" ] && ! getent group scanner >/dev/null; then
    if groupadd --system scanner 2>/dev/null; then
        echo "install-config: created the group scanner (members may use the scanners)"
    else
        echo "install-config: the group scanner does not exist and could not be created; the logged-in user still gets the scanner (uaccess)"
    fi
fi
echo "install-config: installed $rule (then: udevadm control --reload-rules && udevadm trigger, or re-plug the scanner)"
