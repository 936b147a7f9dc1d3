#!/usr/bin/env bash
# Checks every #include of the driver, the virtual scanner and the tools against the room order
# that driver/README.md keeps (its ```rooms block, bottom-up, one tier a line):
#   - a driver file may include its own room, a room of a lower tier and the public header;
#     never a room above it, nor another room of its own tier, nor anything outside driver/;
#   - a .cpp that defines exports (KTSCAN_API) belongs to the exports room wherever it lives;
#   - sim/ includes only sim/ (never the driver, not even the public header);
#   - tools/ include their own files, sim/ and the public header, never the driver's rooms,
#     except the USB scanner discovery headers the command line shares (listed below).
# Tests have no rule: they reach whatever they test.
#
#   scripts/check-includes.sh [ROOT]     check the tree at ROOT (default: this repository)
#   scripts/check-includes.sh --self-test  show the check failing on planted includes
set -euo pipefail

# The driver's USB scanner discovery, which `ktscan list` and the tool's messages about a device
# that does not open use too (the tool compiles these sources itself: the library exports only
# its functions). They include nothing but each other and the standard library.
tool_shared=(platform/usb/device_list.h platform/usb/device_kind.h platform/usb/usb_discovery.h
  platform/usb/interface_holder.h)

# Prints one line per violation in the tree at $1; returns 1 when there is any.
check_tree() {
    local root=$1 readme=$1/driver/README.md
    [[ -f $readme ]] || { echo "check-includes: $readme missing"; return 1; }
    local -A tier=()
    local n=0 inside=0 line room top_room=""
    while IFS= read -r line; do
        if ((inside == 0)); then
            [[ $line == '```rooms' ]] && inside=1
            continue
        fi
        [[ $line == '```' ]] && break
        line=${line%%#*}
        [[ -z ${line//[[:space:]]/} ]] && continue
        for room in $line; do
            tier[$room]=$n
            top_room=$room
        done
        n=$((n + 1))
    done <"$readme"
    ((n > 0)) || { echo "check-includes: no \`\`\`rooms block in $readme"; return 1; }

    local bad=0 file rel dir src src_tier target first resolved droot
    droot=$(realpath -m "$root/driver")
    while IFS= read -r -d '' file; do
        rel=${file#"$root"/}
        dir=${file%/*}
        src=${rel#driver/}
        src=${src%%/*}
        [[ $file == *.cpp ]] && grep -q 'KTSCAN_API' "$file" && src=$top_room
        if [[ -z ${tier[$src]+x} ]]; then
            echo "$rel: in no room of driver/README.md"
            bad=1
            continue
        fi
        src_tier=${tier[$src]}
        while IFS= read -r target; do
            if [[ $target == ktscan/ktscan.h ]]; then continue; fi
            # As the compiler does: beside the including file first (also "usb/x.h" from
            # platform/), then from driver/.
            if [[ -f $dir/$target ]]; then
                resolved=$(realpath -m "$dir/$target")
                resolved=${resolved#"$droot"/}
                first=${resolved%%/*}
            elif [[ $target != */* ]]; then
                echo "$rel: includes \"$target\", which is not beside it"
                bad=1
                continue
            elif [[ -f $root/driver/$target ]]; then
                first=${target%%/*}
            else
                first=""
            fi
            if [[ -z $first || -z ${tier[$first]+x} ]]; then
                echo "$rel: includes \"$target\", outside the driver's rooms"
                bad=1
            elif [[ $first == "$src" ]] || ((tier[$first] < src_tier)); then
                continue
            elif ((tier[$first] == src_tier)); then
                echo "$rel: includes \"$target\" sideways ($src and $first share a tier)"
                bad=1
            else
                echo "$rel: includes \"$target\" upwards ($first is above $src)"
                bad=1
            fi
        done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
        if grep -Eq '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(sim|tools)/' "$file"; then
            echo "$rel: includes <sim/...> or <tools/...>"
            bad=1
        fi
    done < <(find "$root/driver" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

    while IFS= read -r -d '' file; do
        rel=${file#"$root"/}
        dir=${file%/*}
        while IFS= read -r target; do
            if [[ $target != */* && -f $dir/$target ]] || [[ $target == sim/* ]]; then continue; fi
            echo "$rel: the virtual scanner includes \"$target\" (only sim/ is allowed)"
            bad=1
        done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
        if grep -Eq '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(ktscan|driver)/' "$file"; then
            echo "$rel: the virtual scanner includes <ktscan/...> or <driver/...>"
            bad=1
        fi
    done < <(find "$root/sim" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 2>/dev/null | sort -z)

    while IFS= read -r -d '' file; do
        rel=${file#"$root"/}
        dir=${file%/*}
        while IFS= read -r target; do
            # A tool's win32/ forms include the files of the tool's folder as their POSIX
            # forms do; so do the parts of a tool in a folder of their own (serve/), and the
            # tool includes theirs by their folder.
            if [[ $target != */* && -f $dir/$target ]] || [[ $target == ktscan/ktscan.h ]] ||
                [[ $dir == */win32 && -f ${dir%/win32}/$target ]] ||
                [[ $target != */* && $rel == tools/*/*/* && -f ${dir%/*}/$target ]] ||
                [[ $target != *..* && $rel == tools/*/* && -f $dir/$target ]] ||
                [[ $target == sim/* ]] || [[ " ${tool_shared[*]} " == *" $target "* ]]; then
                continue
            fi
            echo "$rel: a tool includes \"$target\" (own files, sim/ and ktscan/ktscan.h only)"
            bad=1
        done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
    done < <(find "$root/tools" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 2>/dev/null | sort -z)

    return $bad
}

# A tiny tree with one file per case: passes as built, fails once a bad include is planted.
self_test() {
    local here tmp failures=0
    here=$(cd "$(dirname "$0")/.." && pwd)
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' RETURN

    make_tree() {
        rm -rf "$tmp/t"
        mkdir -p "$tmp/t/driver/base" "$tmp/t/driver/link" "$tmp/t/driver/engine" \
            "$tmp/t/driver/calib" "$tmp/t/driver/api" "$tmp/t/sim" "$tmp/t/tools/cli"
        cp "$here/driver/README.md" "$tmp/t/driver/README.md"
        printf '#pragma once\n' >"$tmp/t/driver/base/result.h"
        mkdir -p "$tmp/t/driver/platform/usb"
        printf '#pragma once\n' >"$tmp/t/driver/platform/usb/kind.h"
        printf '#include "usb/kind.h"\n#include "base/result.h"\n' >"$tmp/t/driver/platform/device.cpp"
        printf '#include "base/result.h"\n' >"$tmp/t/driver/link/registers.h"
        printf '#include "registers.h"\n#include "ktscan/ktscan.h"\n' >"$tmp/t/driver/link/registers.cpp"
        printf '#include "link/registers.h"\n' >"$tmp/t/driver/engine/ring.h"
        printf '#include "link/registers.h"\n' >"$tmp/t/driver/calib/exposure.h"
        printf '#include "engine/ring.h"\n#include "calib/exposure.h"\nKTSCAN_API int f();\n' \
            >"$tmp/t/driver/engine/exports.cpp"
        printf '#include "api/busy.h"\n' >"$tmp/t/driver/api/busy.cpp"
        printf '#pragma once\n' >"$tmp/t/driver/api/busy.h"
        printf '#pragma once\n' >"$tmp/t/sim/chip.h"
        printf '#include "chip.h"\n#include "sim/chip.h"\n#include <vector>\n' >"$tmp/t/sim/chip.cpp"
        printf '#include "ktscan/ktscan.h"\n#include "sim/chip.h"\n#include "cli.h"\n' \
            >"$tmp/t/tools/cli/main.cpp"
        printf '#pragma once\n' >"$tmp/t/tools/cli/cli.h"
    }
    expect() {  # expect pass|fail WHAT [FILE LINE]
        local want=$1 what=$2 out rc
        if [[ $# -eq 4 ]]; then printf '%s\n' "$4" >>"$tmp/t/$3"; fi
        set +e
        out=$(check_tree "$tmp/t")
        rc=$?
        set -e
        if [[ $want == pass && $rc -eq 0 ]] || [[ $want == fail && $rc -ne 0 && -n $out ]]; then
            echo "  ok: $what${out:+ -> $out}"
        else
            echo "  WRONG: $what should $want (rc $rc) ${out}"
            failures=$((failures + 1))
        fi
    }

    echo "check-includes self-test:"
    make_tree
    expect pass "a tree whose includes look down"
    make_tree
    expect fail "link including the engine (upwards)" driver/link/registers.h '#include "engine/ring.h"'
    make_tree
    expect fail "link including the exports (upwards)" driver/link/registers.cpp '#include "api/busy.h"'
    make_tree
    expect fail "link reaching the engine by a relative path" driver/link/registers.cpp \
        '#include "../engine/ring.h"'
    make_tree
    expect fail "engine including calib (sideways)" driver/engine/ring.h '#include "calib/exposure.h"'
    make_tree
    expect fail "the driver including sim/" driver/link/registers.cpp '#include "sim/chip.h"'
    make_tree
    expect fail "a missing neighbour" driver/link/registers.cpp '#include "nowhere.h"'
    make_tree
    expect fail "sim/ including the driver" sim/chip.cpp '#include "link/registers.h"'
    make_tree
    expect fail "sim/ including the public header" sim/chip.cpp '#include "ktscan/ktscan.h"'
    make_tree
    expect fail "a tool including a driver room" tools/cli/main.cpp '#include "link/registers.h"'
    make_tree
    mkdir -p "$tmp/t/tools/cli/win32"
    printf '#include "cli.h"\n' >"$tmp/t/tools/cli/win32/main.cpp"
    expect pass "a tool's win32/ form including the tool's own file"
    make_tree
    mkdir -p "$tmp/t/tools/cli/win32"
    printf '#include "link/registers.h"\n' >"$tmp/t/tools/cli/win32/main.cpp"
    expect fail "a tool's win32/ form including a driver room"
    make_tree
    mkdir -p "$tmp/t/tools/cli/serve"
    printf '#include "cli.h"\n' >"$tmp/t/tools/cli/serve/server.h"
    printf '#include "serve/server.h"\n' >"$tmp/t/tools/cli/serve.cpp"
    expect pass "a part of a tool in its own folder and the tool including each other"
    make_tree
    mkdir -p "$tmp/t/tools/cli/serve"
    printf '#include "link/registers.h"\n' >"$tmp/t/tools/cli/serve/server.h"
    expect fail "a part of a tool in its own folder including a driver room"
    return $((failures > 0))
}

if [[ ${1:-} == --self-test ]]; then
    self_test
    exit
fi
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
if check_tree "$root"; then
    echo "check-includes: every include looks down the room order of driver/README.md"
else
    echo "check-includes: includes against the room order of driver/README.md (see above)"
    exit 1
fi
