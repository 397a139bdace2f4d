#!/usr/bin/env bash
# rpcbind for tests: `start STATE` starts it when no rpcbind answers and records the process in
# STATE; `stop STATE` stops the one recorded there, and nothing else. An rpcbind that was already
# running is left alone either way.
set -euo pipefail

usage() {
    echo "usage: $0 start|stop STATE_FILE" >&2
    exit 2
}
(($# == 2)) || usage
action=$1
state=$2

answers() { rpcinfo -p 127.0.0.1 >/dev/null 2>&1; }

case $action in
start)
    if answers; then
        rm -f "$state"
        exit 0
    fi
    rpcbind=$(command -v rpcbind || echo /usr/sbin/rpcbind)
    [ -x "$rpcbind" ] || { echo "rpcbind.sh: rpcbind is not installed" >&2; exit 1; }
    # -f: stay in the foreground (so the process is ours to stop); -w: warm start. Never -h,
    # which is broken in Debian 12's build. Its own session and no inherited output, so that it
    # outlives this script and holds no test runner's pipe open.
    setsid "$rpcbind" -w -f </dev/null >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 100); do
        if answers; then
            echo "$pid" >"$state"
            exit 0
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
    echo "rpcbind.sh: rpcbind did not start" >&2
    exit 1
    ;;
stop)
    [ -f "$state" ] || exit 0
    pid=$(cat "$state")
    rm -f "$state"
    # Only the process recorded, and only while it is still that rpcbind.
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = rpcbind ]; then
        kill "$pid"
        for _ in $(seq 100); do
            kill -0 "$pid" 2>/dev/null || exit 0
            sleep 0.05
        done
        echo "rpcbind.sh: rpcbind ($pid) did not stop" >&2
        exit 1
    fi
    ;;
*)
    usage
    ;;
esac
