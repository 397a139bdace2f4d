#!/usr/bin/env bash
# Installs the Debian package as a user would and runs what it installed: a clean Debian 12 root
# (mmdebstrap) in a scratch folder, the package installed there with apt-get together with its
# dependencies from the archive, then inside that root, as the system unit orvsrv32.service says
# (its User, Group, WorkingDirectory, EnvironmentFile, ExecStartPre and ExecStart; no systemd runs
# in a chroot): the server on a line simulated by nuvra-sim on a pty, its readiness on a notify
# socket, nvcmd GV over TCP/IP on 127.0.0.1, NuvraMon --headless on a private session bus, the
# stop, and the purge. systemd-analyze verify checks the installed units.
# Needs root, the network (deb.debian.org) and some minutes: not part of the test command.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

usage() {
    cat <<USAGE
usage: scripts/check-package.sh [--deb FILE] [--base TARBALL] [--keep]
  --deb FILE       the package (default: build it with scripts/package.sh)
  --base TARBALL   a Debian 12 root made earlier by mmdebstrap (default: make one now)
  --keep           leave the scratch folder (the root and the logs) in place
USAGE
}

deb= base= keep=0
while (($#)); do
    case $1 in
    --deb) deb=$2; shift 2 ;;
    --base) base=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
    esac
done
[[ $(id -u) == 0 ]] || { echo "check-package: needs root (chroot, mounts)" >&2; exit 2; }
"$repo/scripts/bootstrap.sh" mmdebstrap socat
[[ -n $deb ]] || deb=$("$repo/scripts/package.sh" | tail -1)
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/nuvra-check-package.XXXXXX")
target=$scratch/root
mounted=()
pids=()
say() { printf '== %s\n' "$*"; }
cleanup() {
    local p m
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    # Anything else still running in the root was started from here: it goes too.
    for p in /proc/[0-9]*; do
        [[ $(readlink "$p/root" 2>/dev/null) == "$target" ]] && kill -KILL "${p#/proc/}" 2>/dev/null
    done
    for ((m = ${#mounted[@]} - 1; m >= 0; m--)); do umount -l "${mounted[m]}" 2>/dev/null || true; done
    if ((keep)); then echo "check-package: kept $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT
in_root() { chroot "$target" "$@"; }
# Waits up to $2 seconds for the pattern $3 in the file $1.
wait_for() {
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        grep -q -- "$3" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

say "Debian 12 root in $target"
mkdir -p "$target"
if [[ -n $base ]]; then
    tar -C "$target" -xf "$base"
else
    mmdebstrap --quiet --variant=apt bookworm "$target" \
        "deb http://deb.debian.org/debian bookworm main" \
        "deb http://deb.debian.org/debian-security bookworm-security main"
fi
for m in proc dev dev/pts; do
    case $m in
    proc) mount -t proc proc "$target/proc" ;;
    *) mount --bind "/$m" "$target/$m" ;;
    esac
    mounted+=("$target/$m")
done
cp /etc/resolv.conf "$target/etc/resolv.conf"
# As an installed system has it (the debootstrapped root has none).
[[ -e $target/etc/hosts ]] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$target/etc/hosts"

say "apt-get install ./$(basename "$deb") (and dbus for a private session bus)"
cp "$deb" "$target/tmp/"
in_root apt-get update -qq
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "/tmp/$(basename "$deb")" dbus >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log"; exit 1; }
grep -E "newly installed|^Setting up nuvra|^(Get|Selecting).*nuvra" "$scratch/apt.log"
in_root dpkg-query -W -f='${Package} ${Version}\nDepends: ${Depends}\n' nuvra

say "what the maintainer script made"
in_root getent passwd nuvra
in_root id nuvra
in_root stat -c '%U:%G %a %n' /var/lib/nuvra /var/lib/nuvra/ZSYS.INI
say "nothing writable under /usr by anyone but root"
writable=$(in_root sh -c 'dpkg -L nuvra | while read -r f; do
    [ -L "$f" ] || find "$f" -maxdepth 0 \( -perm /022 -o ! -user root \) -printf "%M %u %p\n"; done')
if [[ -n $writable ]]; then echo "writable or not root's: $writable"; exit 1; fi
in_root dpkg -L nuvra | grep -v '^/usr/share/doc' | sort | sed 's/^/  /'

unit=$target/lib/systemd/system/orvsrv32.service
say "enabled for boot: $(readlink "$target/etc/systemd/system/multi-user.target.wants/orvsrv32.service")"
[[ -L $target/etc/systemd/system/multi-user.target.wants/orvsrv32.service ]] || exit 1
say "systemd-analyze verify on the installed units (systemd and man-db installed in the root for it)"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends systemd man-db >/dev/null
in_root systemd-analyze verify /lib/systemd/system/orvsrv32.service
mkdir -p -m 0700 "$target/tmp/xdg"
in_root env XDG_RUNTIME_DIR=/tmp/xdg systemd-analyze --user verify /usr/lib/systemd/user/orvsrv32.service
echo "both accepted"

key() { sed -n "s/^$1=//p" "$unit"; }
user=$(key User) group=$(key Group) workdir=$(key WorkingDirectory)
envfile=$(key EnvironmentFile) envfile=${envfile#-}
pre=$(key ExecStartPre) start=$(key ExecStart)
echo "User=$user Group=$group SupplementaryGroups=$(key SupplementaryGroups) WorkingDirectory=$workdir"
echo "EnvironmentFile=$envfile ExecStartPre=$pre"
echo "ExecStart=$start"
# The unit's process: its user with the groups of its account (nuvra, dialout), no new
# privileges, the environment the service manager gives (PATH, the environment file, the notify
# socket) and nothing else.
# Replaces the calling (sub)shell, so that `(as_service ...) &` leaves the server's own pid in $!.
as_service() {
    exec chroot "$target" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        NOTIFY_SOCKET=/run/nuvra-notify \
        sh -c 'set -a; [ ! -r "$1" ] || . "$1"; set +a; cd "$2" && shift 2 && exec setpriv --reuid="$0" \
            --regid="$0" --init-groups --no-new-privs "$@"' "$user" "$envfile" "$workdir" "$@"
}

say "nuvra-sim on a pty (4 printers, 4 displays, 1 card reader), as $user"
(exec chroot "$target" setpriv --reuid="$user" --regid="$group" --init-groups nuvra-sim --printers 4 \
    --displays 4 --readers 1 --pace --no-stdin) >"$scratch/sim.out" 2>"$scratch/sim.err" &
pids+=($!)
wait_for "$scratch/sim.out" 30 '^PTY ' || { cat "$scratch/sim.err"; exit 1; }
pty=$(sed -n 's/^PTY //p' "$scratch/sim.out")
echo "line on $pty"
sed -i "s|^COM1 *=.*|COM1             = $pty|" "$target/var/lib/nuvra/ZSYS.INI"
grep -E '^(COM1|PORT|HOST1) ' "$target/var/lib/nuvra/ZSYS.INI"

say "ExecStartPre: $pre"
(as_service ${pre})
say "ExecStart: $start (notify socket /run/nuvra-notify)"
socat -u "UNIX-RECV:$target/run/nuvra-notify,mode=666" - >"$scratch/notify.txt" &
pids+=($!)
sleep 0.5
(as_service ${start}) 2>"$scratch/server.err" &
server=$!
pids+=("$server")
wait_for "$scratch/notify.txt" 60 'READY=1' || { cat "$scratch/server.err"; exit 1; }
echo "notified: $(tr '\n' ' ' <"$scratch/notify.txt")"
echo "server process: $(ps -o uid=,gid=,supgid=,args= -p "$server") (ids of $(in_root id nuvra))"

say "nvcmd -c TCP_IP,127.0.0.1,5500,0 GV"
in_root setpriv --reuid=nobody --regid=nogroup --clear-groups nvcmd -c TCP_IP,127.0.0.1,5500,0 GV

say "NuvraMon --headless --keep-connection on a private session bus (dbus-run-session)"
# A server on this machine (LOCALHOST), at the unit's port rather than the monitor's 500/501.
mkdir -p "$target/tmp/monitor"
printf '[SETUP]\r\nConnection = TCP_IP,LOCALHOST,5500,5501\r\n' >"$target/tmp/monitor/NUVRAAPI.INI"
in_root env -i PATH=/usr/bin:/bin HOME=/tmp/monitor NUVRA_WINDIR=/tmp/monitor XDG_CONFIG_HOME=/tmp/monitor \
    dbus-run-session -- sh -c '
        NuvraMon --headless --keep-connection >/tmp/monitor/out.txt 2>&1 &
        monitor=$!
        for i in $(seq 1 300); do
            grep -q "^.*Connected" /tmp/monitor/out.txt && break
            sleep 0.1
        done
        dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.ListNames | grep -o "org.nuvra.NuvraMon" | sed "s/^/bus name: /"
        kill $monitor; wait $monitor' || true
head -20 "$target/tmp/monitor/out.txt"
grep -q "Connected" "$target/tmp/monitor/out.txt" || { echo "NuvraMon did not connect"; exit 1; }

say "SIGTERM to the server"
kill -TERM "$server"
status=0
wait "$server" || status=$?
echo "exit status $status"
wait_for "$scratch/notify.txt" 10 'STOPPING=1' && echo "notified: STOPPING=1"
echo "standard error (the journal's lines):"
sed 's/^/  /' "$scratch/server.err"
((status == 0)) || exit 1
echo "error log:"
sed 's/^/  /' "$target/var/lib/nuvra/LOG/ERROR.LOG" | tr -d '\r' | tail -8

say "apt-get purge nuvra"
kill -TERM "${pids[0]}" 2>/dev/null || true
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q nuvra >/dev/null
if in_root getent passwd nuvra || [[ -e $target/var/lib/nuvra ]]; then
    echo "purge left the user or /var/lib/nuvra"
    exit 1
fi
echo "user nuvra and /var/lib/nuvra gone"
say "package check passed"
