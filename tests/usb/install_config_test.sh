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
# The rule names the list where it is installed, not the staging directory.
grep -qF "the USB scanners of the device list /etc/ktscan/devices.conf." "$rule" \
    || { cat "$rule"; fail "the rule does not name the installed list"; }
grep -qF "$DESTDIR" "$rule" && fail "the rule names the staging directory"

# A line that is no entry is reported; the rule still installs, naming the other scanners.
printf 'usb 0x1d6b\nusb 0x1D6B 0x4B54\n' >> "$list"
out=$(bash "$src/scripts/install-config.sh" "$ktscan" /etc /etc/udev/rules.d 2>&1) \
    || fail "a bad list line stops the install: $out"
grep -qE "line [0-9]+: usb 0x1d6b$" <<<"$out" || fail "the bad line is not reported: $out"
[ "$(grep -c 'TAG+="uaccess"' "$rule")" = 2 ] || { cat "$rule"; fail "the good lines lost their rule"; }
[ -z "$(ls "$(dirname "$rule")" | grep -v '^60-ktscan.rules$')" ] \
    || fail "a temporary file is left beside the rule: $(ls "$(dirname "$rule")")"
echo "ok"
