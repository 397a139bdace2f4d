#!/usr/bin/env bash
# scripts/run.sh on the binaries of the build under test: a bounded run must show ticket events and
# display texts and leave no child behind; a second run on the same data folder, stopped by SIGTERM,
# must do the same and keep one copy of each setting it owns. With NuvraMon, the monitor must connect,
# count the printers and report tickets, on a session bus of the run's own that ends with it.
# usage: run_demo_test.sh ORVSRV32 NUVRA_SIM NVCMD [NUVRAMON]
set -uo pipefail
(($# == 3 || $# == 4)) || { echo "usage: $0 ORVSRV32 NUVRA_SIM NVCMD [NUVRAMON]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
export NUVRA_ORVSRV32=$1 NUVRA_SIM=$2 NUVRA_NVCMD=$3 NUVRA_NUVRAMON=${4:-}
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
children=3
[[ -n $NUVRA_NUVRAMON ]] && children=4

work=$(mktemp -d "${TMPDIR:-/tmp}/nuvra-demo-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
export NUVRA_HOME=$work/data
export NUVRA_WINDOW_NAMESPACE=demo-test-$$

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# A command port with nothing on it or on the event port after it.
port_free() { ! (exec 5<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && ! (exec 5<>"/dev/tcp/127.0.0.1/$(($1 + 1))") 2>/dev/null; }
port=$((20000 + ($$ % 6000) * 2))
for ((i = 0; i < 20; i++)); do
    port_free "$port" && break
    port=$((port + 2))
done

# Every child the run started has ended.
check_children() {
    local log=$1 pids pid
    pids=$(sed -n 's/.* started [A-Za-z0-9-]* (pid \([0-9]*\))$/\1/p' "$log")
    [[ $(wc -w <<<"$pids") == "$children" ]] || fail "expected $children children in $log, found: $pids"
    if [[ -n $NUVRA_NUVRAMON ]]; then
        pid=$(sed -n 's/.* started dbus-daemon (pid \([0-9]*\)).*/\1/p' "$log")
        [[ -n $pid ]] || fail "no session bus of the run's own in $log"
        pids+=" $pid"
    fi
    for pid in $pids; do
        if kill -0 "$pid" 2>/dev/null; then
            fail "child $pid is still running: $(ps -o cmd= -p "$pid")"
            kill -KILL "$pid" 2>/dev/null
        fi
    done
}

check_flow() {
    local log=$1
    grep -Eq ' event +EVENT 1 [1-4] ' "$log" || fail "no ticket event in $log"
    grep -Eq ' display +D(1|8|15|22) \(printer [1-4] display 1\) shows "NOW SERVING [0-9]{3}"' "$log" ||
        fail "no display text in $log"
    grep -Eq ' run +stopped$' "$log" || fail "the run did not report its stop"
    ! grep -Eq 'Sanitizer|runtime error' "$log" || fail "a sanitizer reported in $log"
    [[ -n $NUVRA_NUVRAMON ]] || return
    grep -Eq ' monitor +Connected to NUVRA network$' "$log" || fail "the monitor did not connect in $log"
    grep -Eq ' monitor +Responding printers = 4$' "$log" || fail "the monitor did not count 4 printers in $log"
    grep -Eq ' monitor +Prn:[1-4]  Tck:[0-9]+  No:1 ' "$log" || fail "the monitor reported no ticket in $log"
}

# 1. Bounded by --seconds.
timeout 60 "$here/../run.sh" --seconds 12 --customers 0.3 --port "$port" --seed 5 >"$work/first.log" 2>&1
status=$?
((status == 0)) || fail "bounded run ended with $status"
check_flow "$work/first.log"
check_children "$work/first.log"

# 2. The same data folder again, stopped by SIGTERM once events flowed (and the monitor reported a
# ticket) and printers' display requests, asked for through the simulator's control socket, reached
# the displays of their blocks.
"$here/../run.sh" --customers 0.3 --port "$port" --seed 6 >"$work/second.log" 2>&1 &
run=$!
for ((i = 0; i < 300; i++)); do
    grep -q ' display .*NOW SERVING' "$work/second.log" &&
        { [[ -z $NUVRA_NUVRAMON ]] || grep -q ' monitor  Prn:' "$work/second.log"; } && break
    kill -0 "$run" 2>/dev/null || break
    sleep 0.1
done
sock=$(sed -n 's/.*UNIX-CONNECT:\([^ ]*\) .*/\1/p' "$work/second.log")
# Not a block's first display: ticket events put "NOW SERVING" there, and one could overwrite the
# requested text before the display module has sent it.
requests=("DISPREQ 2 2 HELLO|D9 (printer 2 display 2)" "DISPREQ 4 7 LAST|D28 (printer 4 display 7)"
    "DISPREQ 1 3 THIRD|D3 (printer 1 display 3)")
if command -v socat >/dev/null && [[ -n $sock ]]; then
    for r in "${requests[@]}"; do
        answer=$(socat - "UNIX-CONNECT:$sock" <<<"${r%%|*}" 2>&1)
        [[ $answer == OK* ]] || fail "the simulator answered '$answer' to ${r%%|*}"
    done
    for r in "${requests[@]}"; do
        text=${r%%|*} text=${text#DISPREQ * * }
        for ((i = 0; i < 100; i++)); do
            grep -Fq " display  ${r#*|} shows \"$text\"" "$work/second.log" && break
            sleep 0.1
        done
        grep -Fq " display  ${r#*|} shows \"$text\"" "$work/second.log" || fail "${r%%|*} did not reach ${r#*|}"
    done
else
    fail "no socat or no control socket for the display requests"
fi
kill -TERM "$run" 2>/dev/null
for ((i = 0; i < 300; i++)); do
    kill -0 "$run" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$run" 2>/dev/null; then
    fail "run.sh did not end within 30 s of SIGTERM"
    kill -KILL "$run"
fi
wait "$run"
status=$?
((status == 143)) || fail "the run stopped by SIGTERM ended with $status"
check_flow "$work/second.log"
check_children "$work/second.log"

ini=$NUVRA_HOME/ZSYS.INI
for key in COM1 HOST1 EVENTS; do
    n=$(grep -c "^$key *=" "$ini")
    ((n == 1)) || fail "$key appears $n times in ZSYS.INI"
done
pty=$(sed -n 's/.*link port COM1 = //p' "$work/second.log")
grep -q "^COM1 = $pty"$'\r'"\$" "$ini" || fail "COM1 is not the second run's pty $pty"
grep -q "^HOST1 = TCP_IP,$port,$((port + 1)),10,0,127.255.255.255,0,127.0.0.1"$'\r'"\$" "$ini" ||
    fail "HOST1 not as written"
! grep -q "out of bounds" "$NUVRA_HOME/LOG/ERROR.LOG" || fail "ERROR.LOG: $(grep "out of bounds" "$NUVRA_HOME/LOG/ERROR.LOG")"

if ((failures)); then
    echo "--- first run"; cat "$work/first.log"
    echo "--- second run"; cat "$work/second.log"
    exit 1
fi
echo "PASS: events, display texts and display requests flowed, every child ended, settings rewritten in place"
