// GV round trips per second over NetBIOS beside TCP/IP, against one real orvsrv32 that has both
// hosts (HOST1 TCP_IP, HOST2 NET) and no devices, through libnvapi32.so as applications see it:
// a "NET" connection and a "TCP_IP" one. The server's LANA 0 is 127.0.0.1, this program's
// 127.0.0.2, on free ports (NUVRA_NETBIOS_LANAS, NUVRA_NETBIOS_PORTS). Target: NET at least 0.8 times TCP/IP.
//
// usage: net_gv [--rounds N] [--seconds S] [path/to/orvsrv32]
//        (default: 7 rounds of 2 s per client; the server beside this program's folder)
// Pin it to one processor as the figures are meant: taskset -c 0 net_gv (the server inherits it).
//
// Within a round the two clients take turns, the order turning every round; each figure is the
// median of the rounds.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "api/nvapi32.h"
#include "bench/bench_util.h"
#include "platform/child_process.h"

namespace fs = std::filesystem;

namespace {

using bench::free_port;
using bench::median;
using bench::rate;

constexpr double TARGET_RATIO = 0.8;
constexpr int ANSWER_SIZE = 512;

struct Client {
    const char* name;
    std::string connection;
    std::vector<double> rates;
};

} // namespace

int main(int argc, char** argv) {
    bench::RunOptions options;
    if (!bench::parse_run_options(argc, argv, "net_gv", &options))
        return 2;
    const int rounds = options.rounds;
    const double seconds = options.seconds;
    const fs::path program = options.program;
    fs::path folder = fs::temp_directory_path() / ("nuvra-net-gv-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "windows");
    const int tcp_port = free_port(true);
    const int tcp_event_port = free_port(false);
    const std::string ports = std::to_string(free_port(false)) + "," + std::to_string(free_port(false)) + "," +
                              std::to_string(free_port(true));
    {
        std::ofstream ini(folder / "ZSYS.INI", std::ios::binary);
        ini << "[IO]\r\nPORT             = 0\r\n\r\n[DISPLAY]\r\nMAX              = 0\r\n\r\n"
               "[PRINTER]\r\nMAX              = 0\r\n\r\n[CARD_READER]\r\nMAX              = 0\r\n\r\n"
               "[HOST]\r\nMAX              = 2\r\nHOST1            = TCP_IP,"
            << tcp_port << "," << tcp_event_port
            << ",5,0,127.255.255.255\r\nHOST2            = NET,ZADOZIV,ZUSER,3,0\r\n";
    }
    setenv("NUVRA_WINDIR", (folder / "windows").c_str(), 1);
    // The library's NetBIOS layer reads its network from the environment at its first command.
    setenv("NUVRA_NETBIOS_LANAS", "0=127.0.0.2", 1);
    setenv("NUVRA_NETBIOS_PORTS", ports.c_str(), 1);

    platform::ChildProcess server;
    if (!server.start({program.string(), "--data", folder.string()},
                      {"NUVRA_WINDOW_NAMESPACE=net-gv-" + std::to_string(getpid()), "NUVRA_NETBIOS_LANAS=0=127.0.0.1",
                       "NUVRA_NETBIOS_PORTS=" + ports},
                      (folder / "server.out").string())) {
        std::fprintf(stderr, "net_gv: cannot start %s\n", program.c_str());
        return 2;
    }

    NuvraErrorShowMsgBox(1); // failures on standard error
    std::vector<Client> clients = {
        {"libnvapi32.so NET   ", "NET,ZADOZIV,CLIENT,0", {}},
        {"libnvapi32.so TCP_IP", "TCP_IP,127.0.0.1," + std::to_string(tcp_port) + ",0", {}},
    };
    char answer[ANSWER_SIZE];
    auto use = [&](const Client& c) {
        NuvraEnd();
        NuvraDisconnect();
        NuvraConnect(c.connection.c_str());
        return NuvraBegin() == 1 && NuvraCommandAnswer("GV", 3, answer, sizeof answer) == 1 && answer[0] != '\0';
    };
    // Both hosts answer once the server is up.
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        up = use(clients[1]) && use(clients[0]);
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string version = up ? answer : "";
    auto gv = [&] { return NuvraCommandAnswer("GV", 3, answer, sizeof answer) == 1; };

    bool failed = !up;
    if (!up)
        std::fprintf(stderr, "net_gv: the server does not answer on both hosts\n");
    for (int r = 0; r < rounds && !failed; ++r) {
        std::printf("round %d:", r + 1);
        for (std::size_t k = 0; k < clients.size() && !failed; ++k) {
            Client& c = clients[(k + static_cast<std::size_t>(r)) % clients.size()];
            if (!use(c)) {
                std::fprintf(stderr, "\nnet_gv: %s did not answer GV\n", c.name);
                failed = true;
                break;
            }
            c.rates.push_back(rate(seconds, gv, &failed));
        }
        for (const Client& c : clients)
            std::printf("  %.0f", c.rates.empty() ? 0.0 : c.rates.back());
        std::printf("\n");
    }
    NuvraEnd();
    NuvraDisconnect();
    server.send_signal(SIGTERM);
    auto code = server.wait(20000);
    fs::remove_all(folder);
    if (failed) {
        std::fprintf(stderr, "net_gv: an exchange failed\n");
        return 1;
    }
    std::printf("GV round trips per second through orvsrv32 (%s), medians of %d rounds of %.1f s each:\n",
                version.c_str(), rounds, seconds);
    for (const Client& c : clients)
        std::printf("  %s %8.0f /s\n", c.name, median(c.rates));
    const double net = median(clients[0].rates);
    const double tcp = median(clients[1].rates);
    const double ratio = tcp > 0 ? net / tcp : 0;
    std::printf("NET / TCP_IP through the library: %.3f (target at least %.1f)  %s\n", ratio, TARGET_RATIO,
                ratio >= TARGET_RATIO ? "ok" : "BELOW TARGET");
    std::printf("server ended with exit code %d after SIGTERM\n", code ? *code : -1);
    return ratio >= TARGET_RATIO ? 0 : 1;
}
