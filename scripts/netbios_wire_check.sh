#!/usr/bin/env bash
# An outside check of the NetBIOS layer's wire format: two nbt_peer processes hold a session
# (name query, session request and response, messages, keep-alives) and a group datagram on
# loopback, dumpcap captures it, and tshark must decode every packet as NetBIOS name service,
# datagram or session traffic with the right names and no malformed packet or warning.
#   scripts/netbios_wire_check.sh [path/to/nbt_peer]     (default: build/asan/platform/nbt_peer)
# Exit 0 when tshark agrees, 1 when it does not, 77 (skipped) without tshark or capture rights.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
peer=${1:-$root/build/asan/platform/nbt_peer}

for tool in tshark dumpcap; do
    if ! command -v "$tool" >/dev/null; then
        echo "netbios_wire_check: $tool missing (DEBIAN_FRONTEND=noninteractive apt-get install -y tshark); skipped"
        exit 77
    fi
done
if [ ! -x "$peer" ]; then
    echo "netbios_wire_check: no nbt_peer at $peer" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/netbios-wire-XXXXXX")
pids=()
cleanup() {
    [ -n "${NETBIOS_WIRE_KEEP:-}" ] && echo "netbios_wire_check: files kept in $work"
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    [ -n "${NETBIOS_WIRE_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# Three ports of our own (name, datagram, session) below the ephemeral range, none in use, so
# that runs side by side keep apart.
in_use() {
    local hex
    hex=$(printf ':%04X ' "$1")
    grep -q "$hex" /proc/net/udp /proc/net/tcp 2>/dev/null
}
base=$((20000 + ($$ % 4000) * 3))
for _ in $(seq 20); do
    in_use "$base" || in_use $((base + 1)) || in_use $((base + 2)) || break
    base=$((20000 + (base - 20000 + 3) % 12000))
done
name_port=$base
datagram_port=$((base + 1))
session_port=$((base + 2))
export NUVRA_NETBIOS_PORTS="$name_port,$datagram_port,$session_port"
export NUVRA_NETBIOS_LANAS="0=127.0.0.1/127.255.255.255"
export NUVRA_NETBIOS_LMHOSTS=

capture=$work/netbios.pcapng
dumpcap -q -i lo -f "tcp port $session_port or udp port $datagram_port or udp port $name_port" \
    -w "$capture" >"$work/dumpcap.log" 2>&1 &
dumpcap_pid=$!
pids+=("$dumpcap_pid")
for _ in $(seq 50); do
    [ -s "$capture" ] && break
    if ! kill -0 "$dumpcap_pid" 2>/dev/null; then
        echo "netbios_wire_check: cannot capture on lo; skipped: $(head -c 300 "$work/dumpcap.log")"
        exit 77
    fi
    sleep 0.1
done
sleep 0.5

# The server's shape: the system name as a group, its user name, a listen, one answer, an idle
# pause with keep-alives, an event datagram to the group. The client calls the system name
# (found by a name query), asks, waits for the event and hangs up.
"$peer" -k 100 reset group ZADOZIV unique ZUSER listen ZADOZIV echo 1 sleep 350 \
    dgsend ZUSER ZADOZIV "EVENT 1 1 ticket 42" sleep 300 >"$work/server.out" 2>&1 &
server_pid=$!
pids+=("$server_pid")
sleep 0.5
"$peer" -k 100 reset unique ZDLL group ZADOZIV call ZADOZIV ZDLL send "FPRN 1 GV" recv \
    dgrecv ZADOZIV hangup >"$work/client.out" 2>&1 &
client_pid=$!
pids+=("$client_pid")

status=0
wait "$client_pid" || status=$?
wait "$server_pid" || status=$?
sleep 0.3
kill -INT "$dumpcap_pid" 2>/dev/null || true
wait "$dumpcap_pid" 2>/dev/null || true
pids=()
if [ "$status" -ne 0 ]; then
    echo "netbios_wire_check: the peers failed" >&2
    cat "$work/server.out" "$work/client.out" >&2
    exit 1
fi

decode=(-d "tcp.port==$session_port,nbss" -d "udp.port==$datagram_port,nbdgm" -d "udp.port==$name_port,nbns")
tshark -r "$capture" "${decode[@]}" >"$work/summary.txt" 2>&1
tshark -r "$capture" "${decode[@]}" -V >"$work/detail.txt" 2>&1
tshark -r "$capture" "${decode[@]}" -q -z expert,note >"$work/expert.txt" 2>&1

failures=0
expect() { # description, pattern, file
    if grep -Eq "$2" "$3"; then
        echo "ok   $1"
    else
        echo "FAIL $1 (no /$2/ in $(basename "$3"))"
        failures=$((failures + 1))
    fi
}
refuse() { # description, pattern, file
    if grep -Eq "$2" "$3"; then
        echo "FAIL $1:"
        grep -E "$2" "$3" | head -5
        failures=$((failures + 1))
    else
        echo "ok   $1"
    fi
}
name='ZADOZIV(<00>){8}<80>'
expect "name query for the system name" "NBNS.*Name query NB $name" "$work/summary.txt"
expect "name query response with 127.0.0.1" "NBNS.*Name query response NB 127\.0\.0\.1" "$work/summary.txt"
expect "answer for the system name, a group" "$name: type NB, class IN" "$work/detail.txt"
expect "answer flags: group name, B node" "Name type: Group name" "$work/detail.txt"
expect "session request to the system name from the client" "NBSS.*Session request, to $name from ZDLL(<00>){11}<80>" "$work/summary.txt"
expect "positive session response" "NBSS.*Positive session response" "$work/summary.txt"
expect "session message with the command" "NBSS.*Session message" "$work/summary.txt"
expect "session keep-alive" "NBSS.*Session keep-alive" "$work/summary.txt"
expect "direct group datagram" "NBDS.*Direct_group datagram" "$work/summary.txt"
expect "datagram from the server's user name" "Source name: ZUSER(<00>){10}<80>" "$work/detail.txt"
expect "datagram to the system name" "Destination name: $name" "$work/detail.txt"
expect "command text in a session message" "FPRN 1 GV" "$work/detail.txt"
refuse "no malformed packet" "[Mm]alformed" "$work/detail.txt"
# Expert items of the NetBIOS dissectors, and malformed packets of any; TCP's own notes (a
# reset when a keep-alive meets a closed socket) say nothing about the format.
refuse "no expert item from a NetBIOS dissector" "^ +[0-9]+ +[A-Za-z ]+ +(NBNS|NBDS|NBSS|NetBIOS|_ws\.malformed) " \
    "$work/expert.txt"
refuse "no payload left undecoded" " (UDP [0-9]+ | TCP [0-9]+ .*Len=[1-9])" "$work/summary.txt"

packets=$(wc -l <"$work/summary.txt")
echo "netbios_wire_check: $packets packets captured on ports $NUVRA_NETBIOS_PORTS (name, datagram, session)"
if [ "$failures" -ne 0 ]; then
    echo "---- tshark summary" >&2
    cat "$work/summary.txt" >&2
    cat "$work/expert.txt" >&2
    exit 1
fi
