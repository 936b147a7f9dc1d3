#!/usr/bin/env bash
# make install's device list and udev rule, installed into a DESTDIR: the list with its one
# commented example, the rule generated from it; after the user adds a scanner the list is
# kept and the rule names the scanner for the logged-in user and the scanner group.
set -euo pipefail
src=$1 ktscan=$2 work=$3
rm -rf "$work"; mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

# make install runs the script with the built tool (dry run: nothing is built or installed).
recipe=$(make -n -C "$src" install PREFIX="$work/prefix" DESTDIR="$work/dest")
grep -qF "install-config.sh build/bin/ktscan /etc /etc/udev/rules.d" <<<"$recipe" \
    || fail "make install does not install the device list and the rule"

export DESTDIR="$work/dest"
bash "$src/scripts/install-config.sh" "$ktscan" /etc /etc/udev/rules.d >/dev/null
list="$DESTDIR/etc/ktscan/devices.conf" rule="$DESTDIR/etc/udev/rules.d/60-ktscan.rules"
[ "$(grep -c '^# usb 0x' "$list")" = 1 ] || fail "the list has not exactly one commented example"
[ "$(grep -vc '^#' "$list" || true)" = 0 ] || fail "the list installs with an active entry"
grep -q 'TAG+="uaccess"' "$rule" && fail "a rule line without any scanner listed"
grep -q '60-ktscan.rules' "$rule" || fail "the rule does not name itself"

echo "usb 0x04A9 0x2206  # my scanner" >> "$list"
bash "$src/scripts/install-config.sh" "$ktscan" /etc /etc/udev/rules.d >/dev/null
grep -q '^usb 0x04A9 0x2206' "$list" || fail "a second install replaced the user's list"
line='SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="04a9", ATTR{idProduct}=="2206", MODE="0660", GROUP="scanner", TAG+="uaccess"'
grep -qxF "$line" "$rule" || { cat "$rule"; fail "the rule does not give access to the listed scanner"; }
[ "$(grep -c 'TAG+="uaccess"' "$rule")" = 1 ] || fail "one scanner, one rule line expected"
echo "ok"
