// Command latency through the TCP/IP host of the real orvsrv32 while 4 simulated printers are
// polled on a link port paced at 28800 baud: one client sends GV (answered by the server itself)
// and FPRN n GV (answered by printer n over the link), one command at a time with a random pause
// of 0 to 5 ms before each, and the time from the send to the whole answer is taken.
//
// usage: command_latency [--runs 5] [--gv 1000] [--fprn 200] [--server path/to/orvsrv32]
// Run it pinned, as the figures are meant: taskset -c 0 command_latency.
//
// Beside the latencies: the wire time of one unit exchange, from the bytes the simulator counts in
// both directions (12 bits a byte at 28800 baud): a status poll, an FPRN n GV exchange and a
// forwarded "GB 1" (a printer's longest common answer). A command waits at most for the exchange
// in progress; the target is GV p99 no worse than one GB exchange on the wire.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/hosts/tests/load/tcp_rig.h"
#include "bench/bench_util.h"

namespace {

using bench::median;
using bench::percentile;

namespace fs = std::filesystem;

constexpr int LINK_BAUD = 28800;
constexpr int BITS_PER_BYTE = 12; // start, 8 data, even parity, 2 stop
constexpr int PRINTERS = 4;
constexpr int MAX_PAUSE_US = 5000;

double wire_ms(double bytes) { return bytes * BITS_PER_BYTE * 1000.0 / LINK_BAUD; }

struct Sampled {
    std::vector<double> ms; // one latency per answered command
    int failed = 0;         // no answer, or not the answer expected
    double bytes = 0;       // wire bytes of one command's own exchange (0 for GV)
};

// `count` commands from `make(i)`, each checked with `good(answer)`. The commands' own exchanges
// are the address bytes beyond the polls: their bytes are what is left after the polls' share.
template <typename Make, typename Good>
Sampled sample(tcp_rig::Server& server, tcp_rig::FrameClient& client, int count, bool on_link, double poll_bytes,
               std::mt19937& rng, Make make, Good good) {
    Sampled s;
    std::uniform_int_distribution<int> pause(0, MAX_PAUSE_US);
    const nvsim::LineStats before = server.line().stats();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
        std::string head, body;
        const auto t0 = std::chrono::steady_clock::now();
        const bool answered = client.exchange(i % 1000, make(i), &head, &body);
        const auto t1 = std::chrono::steady_clock::now();
        if (!answered) {
            ++s.failed;
            if (!client.connect(server.command_port()))
                break;
            continue;
        }
        if (!good(body))
            ++s.failed;
        s.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    const nvsim::LineStats after = server.line().stats();
    if (on_link && count > 0) {
        const double total = static_cast<double>((after.bytes_in - before.bytes_in) + (after.bytes_out - before.bytes_out));
        const double polls = static_cast<double>(after.address_bytes - before.address_bytes) - count;
        s.bytes = (total - polls * poll_bytes) / count;
    }
    return s;
}

// Wire bytes of one status poll: over a quiet stretch only polls go over the line, one address byte
// each.
double poll_bytes(tcp_rig::Server& server) {
    const nvsim::LineStats before = server.line().stats();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const nvsim::LineStats after = server.line().stats();
    const double polls = static_cast<double>(after.address_bytes - before.address_bytes);
    if (polls <= 0)
        return 0;
    return static_cast<double>((after.bytes_in - before.bytes_in) + (after.bytes_out - before.bytes_out)) / polls;
}

} // namespace

int main(int argc, char** argv) {
    int runs = 5;
    int gv_count = 1000;
    int fprn_count = 200;
    std::string program = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "server" / "orvsrv32").string();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--gv")
            gv_count = std::max(10, std::atoi(argv[i + 1]));
        else if (a == "--fprn")
            fprn_count = std::max(10, std::atoi(argv[i + 1]));
        else if (a == "--server")
            program = argv[i + 1];
    }
    if (!fs::exists(program)) {
        std::fprintf(stderr, "command_latency: no server program at %s\n", program.c_str());
        return 2;
    }
    tcp_rig::Server server;
    if (!server.start(tcp_rig::Options{program, PRINTERS, 5, LINK_BAUD, "command-latency"})) {
        std::fprintf(stderr, "command_latency: %s\n", server.why().c_str());
        return 2;
    }
    tcp_rig::FrameClient client;
    if (!client.connect(server.command_port())) {
        std::fprintf(stderr, "command_latency: cannot connect\n");
        return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the first polls take the power-on bits
    std::mt19937 rng(20250101);
    const auto is_version = [](const std::string& body) { return body.rfind("Orvik System Server Ver ", 0) == 0; };
    // A printer's version answer is text; an error answer of the session starts with "N".
    const auto is_printer_answer = [](const std::string& body) { return body.size() > 1 && body[0] != 'N'; };
    const auto is_gb_answer = [](const std::string& body) { return body.size() > 1 && body[0] == 'Y'; };

    std::vector<double> gv50, gv99, gvmax, fp50, fp99, fpmax, poll_b, fprn_b, gb_b;
    int failures = 0;
    std::printf("run |  GV p50 ms  p99 ms  max ms | FPRN n GV p50 ms  p99 ms  max ms | wire: poll  FPRN GV  GB 1 (ms)\n");
    for (int r = 0; r < runs; ++r) {
        const double pb = poll_bytes(server);
        Sampled gv = sample(server, client, gv_count, false, pb, rng, [](int) { return std::string("GV"); }, is_version);
        Sampled fp = sample(
            server, client, fprn_count, true, pb, rng,
            [](int i) { return "FPRN " + std::to_string(1 + i % PRINTERS) + " GV"; }, is_printer_answer);
        Sampled gb = sample(
            server, client, 20, true, pb, rng, [](int i) { return "FPRN " + std::to_string(1 + i % PRINTERS) + " GB 1"; },
            is_gb_answer);
        failures += gv.failed + fp.failed + gb.failed;
        gv50.push_back(percentile(gv.ms, 0.5));
        gv99.push_back(percentile(gv.ms, 0.99));
        gvmax.push_back(percentile(gv.ms, 1.0));
        fp50.push_back(percentile(fp.ms, 0.5));
        fp99.push_back(percentile(fp.ms, 0.99));
        fpmax.push_back(percentile(fp.ms, 1.0));
        poll_b.push_back(pb);
        fprn_b.push_back(fp.bytes);
        gb_b.push_back(gb.bytes);
        std::printf("%3d | %10.2f %7.2f %7.2f | %16.2f %7.2f %7.2f | %10.2f %8.2f %5.2f%s\n", r + 1, gv50.back(),
                    gv99.back(), gvmax.back(), fp50.back(), fp99.back(), fpmax.back(), wire_ms(pb), wire_ms(fp.bytes),
                    wire_ms(gb.bytes), gv.failed + fp.failed + gb.failed ? "  (failures)" : "");
        std::fflush(stdout);
    }
    const double gb_wire = wire_ms(median(gb_b));
    std::printf("median | %7.2f %7.2f %7.2f | %16.2f %7.2f %7.2f | %10.2f %8.2f %5.2f\n", median(gv50), median(gv99),
                median(gvmax), median(fp50), median(fp99), median(fpmax), wire_ms(median(poll_b)),
                wire_ms(median(fprn_b)), gb_wire);
    std::printf("wire bytes of one exchange, both directions: poll %.1f, FPRN n GV %.1f, GB 1 %.1f\n", median(poll_b),
                median(fprn_b), median(gb_b));
    const bool met = median(gv99) <= gb_wire && failures == 0;
    std::printf("GV p99 %.2f ms against one GB exchange on the wire %.2f ms: %s; %d failed commands\n", median(gv99),
                gb_wire, median(gv99) <= gb_wire ? "met" : "MISSED", failures);
    auto code = server.quit();
    if (!code || *code != 0)
        std::printf("the server did not end cleanly after EXE QUIT\n");
    return met ? 0 : 1;
}
