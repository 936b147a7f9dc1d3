#!/usr/bin/env bash
# Two network namespaces joined by a veth pair, each with its own D-Bus system bus and avahi
# daemon, for tests that need mDNS between two hosts (root only).
#   netns_pair.sh up DIR       makes the pair; DIR (empty, private) keeps their state
#   netns_pair.sh run DIR server|client COMMAND...   runs COMMAND in that host, on its bus
#   netns_pair.sh down DIR     stops the daemons and removes the namespaces
# The server host is 10.77.X.1/24, the client 10.77.X.2/24 (X from the namespace names).
set -euo pipefail
cmd=$1
dir=$2
shift 2

names() {
    id=$(cat "$dir/id")
    srv=ktsrv$id
    cli=ktcli$id
}

# A bus that lets anything through: only this test's daemons use it.
bus_config() {
    cat <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
}

avahi_config() {
    cat <<CONF
[server]
host-name=$2
use-ipv4=yes
use-ipv6=no
allow-interfaces=$1
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
}

start_host() {  # name ns veth
    local name=$1 ns=$2 veth=$3
    mkdir -p "$dir/$name"
    bus_config "$dir/$name/bus" >"$dir/$name/bus.conf"
    avahi_config "$veth" "$ns" >"$dir/$name/avahi.conf"
    ip netns exec "$ns" dbus-daemon --config-file="$dir/$name/bus.conf" --fork \
        --print-pid >"$dir/$name/dbus.pid"
    for _ in $(seq 50); do [ -S "$dir/$name/bus" ] && break; sleep 0.1; done
    # avahi keeps its pid file and socket in /run/avahi-daemon: a private /run for each.
    ip netns exec "$ns" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/$name/bus" \
        unshare -m --propagation private sh -c \
        'mount -t tmpfs none /run && exec avahi-daemon -f "$1" --no-drop-root --no-chroot \
         --no-rlimits --no-proc-title' sh "$dir/$name/avahi.conf" \
        >"$dir/$name/avahi.log" 2>&1 &
    echo $! >"$dir/$name/avahi.pid"
    for _ in $(seq 100); do
        grep -q "Server startup complete" "$dir/$name/avahi.log" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "netns_pair: avahi-daemon did not start in $ns:" >&2
    cat "$dir/$name/avahi.log" >&2
    return 1
}

case $cmd in
    up)
        echo $(( $$ % 200 + 20 )) >"$dir/id"
        names
        ip netns add "$srv"
        ip netns add "$cli"
        ip link add "v$srv" type veth peer name "v$cli"
        ip link set "v$srv" netns "$srv"
        ip link set "v$cli" netns "$cli"
        ip -n "$srv" addr add "10.77.$id.1/24" dev "v$srv"
        ip -n "$cli" addr add "10.77.$id.2/24" dev "v$cli"
        for ns in "$srv" "$cli"; do
            ip -n "$ns" link set lo up
            ip -n "$ns" link set "v$ns" up multicast on
        done
        start_host server "$srv" "v$srv"
        start_host client "$cli" "v$cli"
        ;;
    run)
        names
        host=$1
        shift
        ns=$([ "$host" = server ] && echo "$srv" || echo "$cli")
        exec ip netns exec "$ns" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/$host/bus" "$@"
        ;;
    down)
        [ -f "$dir/id" ] || exit 0
        names
        for host in server client; do
            for pid in avahi dbus; do
                [ -f "$dir/$host/$pid.pid" ] && kill "$(cat "$dir/$host/$pid.pid")" 2>/dev/null || true
            done
        done
        sleep 0.2
        ip netns del "$srv" 2>/dev/null || true
        ip netns del "$cli" 2>/dev/null || true
        rm -f "$dir/id"
        ;;
esac
