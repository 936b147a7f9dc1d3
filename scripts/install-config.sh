#!/usr/bin/env bash
# Installs the device list and the udev rule generated from it:
#   install-config.sh KTSCAN_BIN [SYSCONFDIR] [UDEV_RULES_DIR]   (DESTDIR is honoured)
# An existing device list is kept (it holds the user's scanners); the rule is generated anew
# from the list in place.
set -euo pipefail
ktscan=$1
sysconfdir=${2:-/etc}
rulesdir=${3:-/etc/udev/rules.d}
here=$(cd "$(dirname "$0")/.." && pwd)
list="${DESTDIR:-}$sysconfdir/ktscan/devices.conf"
rule="${DESTDIR:-}$rulesdir/60-ktscan.rules"
mkdir -p "$(dirname "$list")" "$(dirname "$rule")"
if [ ! -e "$list" ]; then
    install -m 0644 "$here/packaging/devices.conf" "$list"
    echo "install-config: installed $list"
else
    echo "install-config: kept $list"
fi
"$ktscan" udev-rule --devices "$list" > "$rule.tmp"
chmod 0644 "$rule.tmp"
mv "$rule.tmp" "$rule"
echo "install-config: installed $rule (then: udevadm control --reload-rules; re-plug the scanner)"
