#!/usr/bin/env bash
# Runs the whole test suite three ways: built with AddressSanitizer and UndefinedBehaviorSanitizer;
# the tests that run threads again under ThreadSanitizer; and the whole suite once more optimised
# (RelWithDebInfo), where faults show that the sanitizers' builds hide. The benchmarks are built in
# the first. Prints each phase's time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

# Under ThreadSanitizer every entry runs but the corpus replays, which feed single-threaded parsers:
# the serial port reader threads (core, devices, hosts and the end-to-end tests), the simulator's
# line runner, the event loop's posts from other threads (platform), the client library's event
# listener and API lock (api), server_mutex taken from other threads and yielded by the main loop
# (core, hosts, tcp_load), and the real programs with all of these (run_demo, command_line).
# Left out for now: the tests whose threads run inside libraries not built with ThreadSanitizer
# (Qt in the monitor and test client tests, libtirpc in the RPC tests, sd-bus in the DDE tests, the
# client library's included), where it reports races in code it cannot see and its slowdown
# outlasts the bus's time-outs. The timed load and line-noise tests run under ASan and optimised;
# ThreadSanitizer's slowdown breaks their time bounds.
single_threaded_tests='^(fuzz_corpus_|monitor_|testclient_|rpc$|dde|link_noise$|tcp_load$)'
tsan_gtest_filter='-*Rpc*:*Dde*'

phase_start=0
phases=()
begin_phase() {
    phase_start=$SECONDS
    echo "== $1"
}
end_phase() {
    local took=$((SECONDS - phase_start))
    phases+=("$(printf '%-28s %3dm%02ds' "$1" $((took / 60)) $((took % 60)))")
}
report() {
    echo "== times"
    printf '%s\n' "${phases[@]}"
}
trap report EXIT

build() { # folder, cmake options...
    local folder=$1
    shift
    cmake -S "$root" -B "$root/build/$folder" -G Ninja "$@" >/dev/null
    cmake --build "$root/build/$folder" -j "$jobs"
}

begin_phase "bootstrap"
"$root/scripts/bootstrap.sh"
end_phase "bootstrap"

begin_phase "ASan+UBSan build"
build asan -DCMAKE_BUILD_TYPE=Debug -DNUVRA_SANITIZE=ON
end_phase "ASan+UBSan build"
begin_phase "ASan+UBSan tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs" --timeout 600
end_phase "ASan+UBSan tests"

begin_phase "TSan build"
build tsan -DCMAKE_BUILD_TYPE=Debug -DNUVRA_TSAN=ON -DNUVRA_BENCH=OFF
end_phase "TSan build"
begin_phase "TSan tests"
# Reports go to files, so that those of the programs the tests start are seen too.
tsan_logs=$(mktemp -d)
status=0
GTEST_FILTER=$tsan_gtest_filter TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$tsan_logs/report" \
    ctest --test-dir "$root/build/tsan" --output-on-failure -j "$jobs" --timeout 900 -E "$single_threaded_tests" ||
    status=$?
if compgen -G "$tsan_logs/report.*" >/dev/null; then
    cat "$tsan_logs"/report.*
    status=1
fi
rm -rf "$tsan_logs"
((status == 0)) || exit "$status"
end_phase "TSan tests"

begin_phase "release build"
build relwithdebinfo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUVRA_BENCH=OFF
end_phase "release build"
begin_phase "release tests"
ctest --test-dir "$root/build/relwithdebinfo" --output-on-failure -j "$jobs" --timeout 600
end_phase "release tests"
