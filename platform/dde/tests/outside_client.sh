#!/bin/sh
# Outside D-Bus clients poke a command into a DDE service and read the answer, with the commands
# docs/dde.md gives: busctl (when systemd's tools are installed), gdbus and dbus-send.
# Usage: outside_client.sh PATH-TO-dde_peer
set -eu
peer=$1
dir=$(mktemp -d /tmp/nuvra-dde-outside.XXXXXX)
bus_pid=
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT

dbus-daemon --session --address="unix:path=$dir/bus" --fork --print-pid=3 --print-address=4 3>"$dir/pid" 4>"$dir/address"
bus_pid=$(cat "$dir/pid")
export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"

"$peer" serve NuvraSys >"$dir/server.out" 2>&1 &
server_pid=$!
tries=0
until grep -q '^ready' "$dir/server.out"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 1000 ]; then
        echo "FAIL: the test server did not start:"; cat "$dir/server.out"; exit 1
    fi
    sleep 0.01
done

failures=0
expect() { # expect EXPECTED COMMAND...: the command's output (standard output and error)
    expected=$1
    shift
    got=$("$@" 2>&1) || true
    if [ "$got" = "$expected" ]; then
        echo "ok: $*"
    else
        echo "FAIL: $*"; echo "  got:      $got"; echo "  expected: $expected"
        failures=$((failures + 1))
    fi
}

if command -v busctl >/dev/null; then
    expect "" busctl --user call org.nuvra.dde.nuvrasys /org/nuvra/dde org.nuvra.dde.Service PokeText sss API Command GV
    expect 's "ECHO GV"' busctl --user call org.nuvra.dde.nuvrasys /org/nuvra/dde org.nuvra.dde.Service RequestText ss API Answer
    expect "Call failed: the server refused topic 'Nope'" \
        busctl --user call org.nuvra.dde.nuvrasys /org/nuvra/dde org.nuvra.dde.Service RequestText ss Nope Answer
else
    echo "note: busctl is not installed (it comes with systemd); gdbus and dbus-send stand in"
fi

expect "()" gdbus call --session --dest org.nuvra.dde.nuvrasys --object-path /org/nuvra/dde \
    --method org.nuvra.dde.Service.PokeText API Command "FPRN 1 GV"
expect "('ECHO FPRN 1 GV',)" gdbus call --session --dest org.nuvra.dde.nuvrasys --object-path /org/nuvra/dde \
    --method org.nuvra.dde.Service.RequestText API Answer

# Latin-1 text survives the trip through UTF-8.
expect "" dbus-send --session --print-reply=literal --dest=org.nuvra.dde.nuvrasys /org/nuvra/dde \
    org.nuvra.dde.Service.PokeText string:API string:Command "string:DISP 1 SKÅL"
expect "   ECHO DISP 1 SKÅL" dbus-send --session --print-reply=literal --dest=org.nuvra.dde.nuvrasys /org/nuvra/dde \
    org.nuvra.dde.Service.RequestText string:API string:Answer
expect "Error org.nuvra.dde.Error.NotProcessed: the server has no data for this item" \
    dbus-send --session --print-reply=literal --dest=org.nuvra.dde.nuvrasys /org/nuvra/dde \
    org.nuvra.dde.Service.RequestText string:API string:Nothing

[ "$failures" -eq 0 ]
