// GV round trips per second through the TCP/IP host of the real orvsrv32 with no devices, beside
// two references on the same loopback: frame_echo, a minimal poll() server answering the same
// framing (the limit for this protocol), and redis-benchmark's PING_INLINE against a redis-server,
// each with 1, 5 and 50 clients; then GV while 4 simulated printers are polled on the link port (a
// command waits for the next yield), and the time from a printer's status change in the simulator
// to its event datagram at a listener.
//
// usage: tcp_gv [--runs 5] [--seconds 2] [--samples 200] [--server path/to/orvsrv32]
// Run it pinned, as the figures are meant: taskset -c 0 tcp_gv (the servers, frame_echo, redis
// and redis-benchmark inherit the processor). bench/setup.sh installs redis.
//
// Each configuration runs only during its own block, so that an idle one takes no processor time
// from the one measured; the blocks change order from run to run so drifts hit all alike. Each
// figure is the median of the runs, each ratio the median of the runs' own ratios.
//
// Targets: GV with no devices at least 0.95x the echo limit and 1.0x Redis's rate, 0.5x Redis's
// while 4 printers are polled; event latency p99 below 10 ms with 4 printers.
#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/hosts/tests/load/tcp_rig.h"
#include "bench/bench_util.h"

namespace {

using bench::median;
using bench::percentile;

namespace fs = std::filesystem;

constexpr double TARGET_ECHO = 0.95;
constexpr double TARGET_IDLE = 1.0;
constexpr double TARGET_POLLED = 0.5;
constexpr double TARGET_EVENT_P99_MS = 10.0;

struct Rate {
    double per_second = 0;
    double server_cpu_us = 0; // the server's processor time per request
};

// GV exchanges per second of `clients` connections to `port` for `seconds`, and the serving
// process's processor time (`cpu_ms`) per exchange; 0 on any failure.
Rate gv_rate(int port, const std::function<long()>& cpu_ms, int clients, double seconds) {
    const long cpu_before = cpu_ms();
    std::atomic<long> total{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    const std::int64_t start = platform::monotonic_ms();
    const std::int64_t until = start + static_cast<std::int64_t>(seconds * 1000);
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            tcp_rig::FrameClient c;
            if (!c.connect(port)) {
                failed = true;
                return;
            }
            long n = 0;
            char in[512];
            for (int id = i; platform::monotonic_ms() < until; id = (id + 1) % 1000) {
                if (!c.send_command(id, "GV")) {
                    failed = true;
                    break;
                }
                // The answer frame: header and body (the version text or the echo, with its zero).
                std::size_t have = 0;
                std::size_t need = 13;
                while (have < need) {
                    long got = platform::socket_recv(c.socket(), in + have, sizeof in - have);
                    if (got <= 0) {
                        failed = true;
                        return;
                    }
                    have += static_cast<std::size_t>(got);
                    if (have >= 13)
                        need = 13 + std::strtoul(std::string(in + 6, 5).c_str(), nullptr, 10);
                    if (need > sizeof in) {
                        failed = true;
                        return;
                    }
                }
                ++n;
            }
            total += n;
        });
    }
    for (std::thread& t : threads)
        t.join();
    const double elapsed = static_cast<double>(platform::monotonic_ms() - start) / 1000.0;
    const long cpu = cpu_ms() - cpu_before;
    if (failed || total == 0)
        return Rate{};
    return Rate{static_cast<double>(total) / elapsed, 1000.0 * static_cast<double>(cpu) / static_cast<double>(total)};
}

Rate gv_rate(const tcp_rig::Server& server, int clients, double seconds) {
    return gv_rate(server.command_port(), [&server] { return server.cpu_ms(); }, clients, seconds);
}

// Waits until `port` takes connections.
bool accepts(int port) {
    std::int64_t until = platform::monotonic_ms() + 10000;
    while (platform::monotonic_ms() < until) {
        tcp_rig::FrameClient probe;
        if (probe.connect(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class Echo {
public:
    bool start(const std::string& program) {
        port_ = tcp_rig::free_port(true);
        return server_.start({program, std::to_string(port_)}) && accepts(port_);
    }
    ~Echo() {
        server_.send_signal(15);
        server_.wait(10000);
    }
    Rate rate(int clients, double seconds) {
        return gv_rate(port_, [this] { return server_.cpu_ms(); }, clients, seconds);
    }

private:
    int port_ = 0;
    platform::ChildProcess server_;
};

class Redis {
public:
    bool start() {
        port_ = tcp_rig::free_port(true);
        folder_ = fs::temp_directory_path() / ("nuvra-redis-" + std::to_string(getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        if (!server_.start({"/usr/bin/redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                            "--save", "", "--appendonly", "no", "--dir", folder_.string()},
                           {}, (folder_ / "redis.out").string()))
            return false;
        return accepts(port_);
    }
    ~Redis() {
        server_.send_signal(15);
        server_.wait(10000);
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    // redis-benchmark -t ping_inline -c clients: requests per second, 0 on failure.
    Rate ping_rate(int clients, long requests) {
        const long cpu_before = server_.cpu_ms();
        platform::ChildProcess bench;
        fs::path out = folder_ / "bench.out";
        if (!bench.start({"/usr/bin/redis-benchmark", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t",
                          "ping_inline", "-c", std::to_string(clients), "-n", std::to_string(requests), "-q"},
                         {}, out.string()))
            return Rate{};
        auto code = bench.wait(120000);
        if (!code || *code != 0)
            return Rate{};
        const long cpu = server_.cpu_ms() - cpu_before;
        std::string text = tcp_rig::Server::read(out);
        std::smatch m;
        // The last progress line holds the final figure.
        std::regex rate("PING_INLINE: ([0-9.]+) requests per second");
        double last = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), rate); it != std::sregex_iterator(); ++it)
            last = std::atof((*it)[1].str().c_str());
        return Rate{last, 1000.0 * static_cast<double>(cpu) / static_cast<double>(requests)};
    }

private:
    int port_ = 0;
    fs::path folder_;
    platform::ChildProcess server_;
};

// Milliseconds from a rising status bit in the simulator to its event datagram, per sample.
std::vector<double> event_latencies(tcp_rig::Server& server, int samples) {
    std::vector<double> out;
    platform::Socket listener = tcp_rig::event_listener(server.event_port());
    if (listener == platform::INVALID_SOCKET)
        return out;
    platform::socket_set_timeouts(listener, 1000, 0);
    char b[600];
    for (int i = 0; i < samples; ++i) {
        const int printer = 1 + i % 4;
        const std::string name = "P" + std::to_string(printer);
        server.line().control("STATUS " + name + " -04");
        std::this_thread::sleep_for(std::chrono::milliseconds(30)); // polled with the bit clear
        while (platform::socket_wait(listener, platform::FD_READ, 0) > 0)
            platform::socket_recv(listener, b, sizeof b);
        // Bit 0x04 (ticket paper low) raises event 1 for the printer.
        const std::string expected = "EVENT 1 " + std::to_string(printer) + " ";
        const auto t0 = std::chrono::steady_clock::now();
        server.line().control("STATUS " + name + " +04");
        for (;;) {
            long n = platform::socket_recv(listener, b, sizeof b);
            if (n <= 0)
                break; // lost: not counted
            if (n > 13 && std::string(b + 13, static_cast<std::size_t>(n) - 14) == expected) {
                out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                break;
            }
        }
    }
    platform::socket_close(listener);
    return out;
}

constexpr int CLIENTS[] = {1, 5, 50};
constexpr int POLLED_CLIENTS[] = {1, 5};
constexpr int N = 3;  // std::size(CLIENTS)
constexpr int NP = 2; // std::size(POLLED_CLIENTS)

// One figure over the runs: rates and the server's processor time per request.
struct Series {
    std::vector<double> rate, cpu;
    void add(const Rate& r) {
        rate.push_back(r.per_second);
        cpu.push_back(r.server_cpu_us);
    }
    double median_rate() const { return median(rate); }
    double median_cpu() const { return median(cpu); }
};

struct Row {
    Rate idle[N], echo[N], redis[N], polled[NP];
    double p50 = 0, p99 = 0;
    std::size_t samples = 0;
};

} // namespace

int main(int argc, char** argv) {
    int runs = 5;
    double seconds = 2;
    int samples = 200;
    const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    std::string program = (build / "server" / "orvsrv32").string();
    const std::string echo_program = (build / "bench" / "frame_echo").string();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--seconds")
            seconds = std::max(0.2, std::atof(argv[i + 1]));
        else if (a == "--samples")
            samples = std::max(10, std::atoi(argv[i + 1]));
        else if (a == "--server")
            program = argv[i + 1];
    }
    if (!fs::exists(program) || !fs::exists(echo_program) || !fs::exists("/usr/bin/redis-server") ||
        !fs::exists("/usr/bin/redis-benchmark")) {
        std::fprintf(stderr, "tcp_gv: needs %s, %s and redis (bench/setup.sh installs it)\n", program.c_str(),
                     echo_program.c_str());
        return 2;
    }
    const tcp_rig::Options idle_options{program, 0, 60, 0, "tcp-gv-idle"};
    const tcp_rig::Options polled_options{program, 4, 60, 0, "tcp-gv-polled"};
    // Redis runs a fixed count sized to about the same time as ours.
    const long redis_requests[N] = {static_cast<long>(seconds * 40000), static_cast<long>(seconds * 80000),
                                    static_cast<long>(seconds * 100000)};
    const int event_samples = std::max(10, samples / runs);

    std::string failure;
    bool unclean = false;
    auto quit = [&](tcp_rig::Server& server) {
        auto code = server.quit();
        unclean = unclean || !code || *code != 0;
    };
    // The blocks: each starts its configuration, measures it and ends it.
    auto idle_block = [&](Row& row) {
        tcp_rig::Server server;
        if (!server.start(idle_options))
            return failure = "no-device server: " + server.why(), false;
        for (int k = 0; k < N; ++k)
            row.idle[k] = gv_rate(server, CLIENTS[k], seconds);
        quit(server);
        return true;
    };
    auto echo_block = [&](Row& row) {
        Echo echo;
        if (!echo.start(echo_program))
            return failure = "frame_echo did not start", false;
        for (int k = 0; k < N; ++k)
            row.echo[k] = echo.rate(CLIENTS[k], seconds);
        return true;
    };
    auto redis_block = [&](Row& row) {
        Redis redis;
        if (!redis.start())
            return failure = "redis-server did not start", false;
        for (int k = 0; k < N; ++k)
            row.redis[k] = redis.ping_rate(CLIENTS[k], redis_requests[k]);
        return true;
    };
    auto polled_block = [&](Row& row) {
        tcp_rig::Server server;
        if (!server.start(polled_options))
            return failure = "server with 4 printers: " + server.why(), false;
        for (int k = 0; k < NP; ++k)
            row.polled[k] = gv_rate(server, POLLED_CLIENTS[k], seconds);
        std::vector<double> lat = event_latencies(server, event_samples);
        row.p50 = percentile(lat, 0.5);
        row.p99 = percentile(lat, 0.99);
        row.samples = lat.size();
        quit(server);
        return true;
    };
    const std::function<bool(Row&)> blocks[] = {idle_block, echo_block, redis_block, polled_block};
    constexpr int BLOCKS = 4;

    Series idle[N], echo[N], redis[N], polled[NP];
    std::vector<double> p50s, p99s;
    std::printf("requests per second; GV: orvsrv32 with no devices, echo: frame_echo, PING: redis; "
                "4prn: GV while 4 printers are polled\n");
    std::printf("run |   GV c1    c5   c50 | echo c1    c5   c50 | PING c1    c5   c50 | 4prn c1    c5 | "
                "event p50 ms p99 ms\n");
    for (int r = 0; r < runs; ++r) {
        Row row;
        for (int b = 0; b < BLOCKS; ++b) {
            if (!blocks[(r + b) % BLOCKS](row)) {
                std::fprintf(stderr, "tcp_gv: %s\n", failure.c_str());
                return 2;
            }
        }
        std::printf("%3d | %7.0f %5.0f %5.0f | %7.0f %5.0f %5.0f | %7.0f %5.0f %5.0f | %7.0f %5.0f | %12.2f %6.2f"
                    "  (%zu samples)\n",
                    r + 1, row.idle[0].per_second, row.idle[1].per_second, row.idle[2].per_second,
                    row.echo[0].per_second, row.echo[1].per_second, row.echo[2].per_second, row.redis[0].per_second,
                    row.redis[1].per_second, row.redis[2].per_second, row.polled[0].per_second,
                    row.polled[1].per_second, row.p50, row.p99, row.samples);
        std::fflush(stdout);
        for (int k = 0; k < N; ++k) {
            idle[k].add(row.idle[k]);
            echo[k].add(row.echo[k]);
            redis[k].add(row.redis[k]);
        }
        for (int k = 0; k < NP; ++k)
            polled[k].add(row.polled[k]);
        p50s.push_back(row.p50);
        p99s.push_back(row.p99);
    }
    const double p50 = median(p50s), p99 = median(p99s);
    std::printf("med | %7.0f %5.0f %5.0f | %7.0f %5.0f %5.0f | %7.0f %5.0f %5.0f | %7.0f %5.0f | %12.2f %6.2f\n",
                idle[0].median_rate(), idle[1].median_rate(), idle[2].median_rate(), echo[0].median_rate(),
                echo[1].median_rate(), echo[2].median_rate(), redis[0].median_rate(), redis[1].median_rate(),
                redis[2].median_rate(), polled[0].median_rate(), polled[1].median_rate(), p50, p99);
    auto clients = [](int n) { return std::to_string(n) + (n == 1 ? " client" : " clients"); };
    // Processor time per request is what a loaded machine disturbs least.
    std::printf("server processor time per request, us (medians):\n");
    for (int k = 0; k < N; ++k)
        std::printf("  %-10s orvsrv32 GV %.1f, frame_echo %.1f, redis PING %.1f\n", clients(CLIENTS[k]).c_str(),
                    idle[k].median_cpu(), echo[k].median_cpu(), redis[k].median_cpu());

    // Ratios are taken within each run, whose blocks are minutes apart at most, then their median.
    auto ratio = [](const Series& a, const Series& b) {
        std::vector<double> r;
        for (std::size_t i = 0; i < a.rate.size() && i < b.rate.size(); ++i)
            r.push_back(b.rate[i] > 0 ? a.rate[i] / b.rate[i] : 0);
        return median(r);
    };
    bool ok = true;
    auto verdict = [&](const std::string& what, double value, double target) {
        bool pass = value >= target;
        ok = ok && pass;
        std::printf("%-34s %6.2fx  (target %.2fx) %s\n", what.c_str(), value, target, pass ? "met" : "MISSED");
    };
    std::printf("same-run ratios, medians:\n");
    for (int k = 0; k < N; ++k) {
        verdict("GV/echo, " + clients(CLIENTS[k]) + ", no devices", ratio(idle[k], echo[k]), TARGET_ECHO);
        verdict("GV/PING, " + clients(CLIENTS[k]) + ", no devices", ratio(idle[k], redis[k]), TARGET_IDLE);
    }
    for (int k = 0; k < N; ++k)
        std::printf("%-34s %6.2fx\n", ("echo/PING, " + clients(CLIENTS[k])).c_str(), ratio(echo[k], redis[k]));
    for (int k = 0; k < NP; ++k)
        verdict("GV/PING, " + clients(POLLED_CLIENTS[k]) + ", 4 printers", ratio(polled[k], redis[k]), TARGET_POLLED);
    bool latency_ok = p99 > 0 && p99 < TARGET_EVENT_P99_MS;
    ok = ok && latency_ok;
    std::printf("%-34s p50 %.2f ms, p99 %.2f ms  (target below %.0f ms) %s\n", "event latency, 4 printers", p50, p99,
                TARGET_EVENT_P99_MS, latency_ok ? "met" : "MISSED");
    if (unclean)
        std::printf("a server did not end cleanly after EXE QUIT\n");
    return ok ? 0 : 1;
}
