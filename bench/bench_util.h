// Pieces the benchmarks share: loopback ports, full reads, timed rates and order statistics.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/socket.h"

namespace bench {

// A loopback port free at the time of the call (stream or datagram).
inline int free_port(bool stream) {
    platform::Socket s = stream ? platform::socket_stream() : platform::socket_datagram();
    platform::socket_bind(s, platform::IPV4_LOOPBACK, 0);
    int port = platform::socket_local_port(s);
    platform::socket_close(s);
    return port;
}

// Reads exactly `size` bytes; false on an error or the peer's close.
inline bool receive_all(platform::Socket s, char* buffer, std::size_t size) {
    while (size > 0) {
        long n = platform::socket_recv(s, buffer, size);
        if (n <= 0)
            return false;
        buffer += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Exchanges per second over `seconds`; a failed exchange ends the run with *failed set. The clock
// is read every 64 exchanges.
template <class Exchange> double rate(double seconds, Exchange&& exchange, bool* failed) {
    const std::int64_t start = platform::monotonic_ms();
    const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1000);
    long count = 0;
    std::int64_t now = start;
    while (now < end) {
        if (!exchange()) {
            *failed = true;
            return 0;
        }
        ++count;
        if ((count & 63) == 0)
            now = platform::monotonic_ms();
    }
    now = platform::monotonic_ms();
    return static_cast<double>(count) * 1000.0 / static_cast<double>(std::max<std::int64_t>(now - start, 1));
}

// The options of the benchmarks that run rounds against a server program: --rounds N (default
// 7), --seconds S per client and round (default 2) and the path of orvsrv32 (default: beside this
// program's folder). False, said on standard error, when the program is not there.
struct RunOptions {
    int rounds = 7;
    double seconds = 2.0;
    std::filesystem::path program;
};

inline bool parse_run_options(int argc, char** argv, const char* name, RunOptions* options) {
    options->program = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "server" /
                       "orvsrv32";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            options->rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--seconds" && i + 1 < argc)
            options->seconds = std::max(0.1, std::atof(argv[++i]));
        else
            options->program = a;
    }
    if (!std::filesystem::exists(options->program)) {
        std::fprintf(stderr, "%s: no server program at %s\n", name, options->program.c_str());
        return false;
    }
    return true;
}

inline double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The value at fraction p (0..1) of the sorted samples, nearest rank.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

} // namespace bench
