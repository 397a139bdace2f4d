// GV round trips per second over RPC beside TCP/IP, against one real orvsrv32 that has both hosts
// (HOST1 TCP_IP, HOST2 RPC at fixed endpoints) and no devices: through libnvapi32.so with an
// "RPC" connection (commands over ncacn_ip_tcp) and with a "TCP_IP" one, as applications see it;
// and, for reference, the least each protocol can do: ONC RPC's own client calling the command
// procedure, and a raw socket speaking the 13-byte framing. Target: RPC through the library at
// least 0.7 times TCP/IP through the library.
//
// usage: rpc_gv [--rounds N] [--seconds S] [path/to/orvsrv32]
//        (default: 7 rounds of 2 s per client; the server beside this program's folder)
// Pin it to one processor as the figures are meant: taskset -c 0 rpc_gv (the server inherits it).
//
// Within a round the four clients take turns, the order turning every round; each figure is the
// median of the rounds.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "api/nvapi32.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/rpc/nuvra_command.h"
#include "platform/rpc/rpc_client.h"
#include "platform/rpc/rpc_status.h"
#include "platform/socket.h"
#include "bench/bench_util.h"

namespace fs = std::filesystem;

namespace {

using bench::free_port;
using bench::median;
using bench::rate;
using bench::receive_all;

constexpr double TARGET_RATIO = 0.7;
constexpr int ANSWER_SIZE = 512;

// One send of header and command, then the header and the answer.
class RawTcpClient {
  public:
    ~RawTcpClient() {
        if (s_ != platform::INVALID_SOCKET) platform::socket_close(s_);
    }
    bool connect(int port) {
        s_ = platform::socket_stream();
        if (s_ == platform::INVALID_SOCKET) return false;
        platform::socket_set_nodelay(s_, true);
        platform::socket_set_timeouts(s_, 5000, 5000);
        return platform::socket_connect(s_, platform::IPV4_LOOPBACK, port) == 0;
    }
    std::string exchange(const char* command) {
        char request[64];
        int length = static_cast<int>(std::strlen(command)) + 1;
        std::snprintf(request, sizeof request, "&&%03u&%05d&&", id_, length);
        std::memcpy(request + 13, command, static_cast<std::size_t>(length));
        if (platform::socket_send(s_, request, static_cast<std::size_t>(13 + length)) != 13 + length)
            return "";
        char header[14] = {};
        if (!receive_all(s_, header, 13)) return "";
        std::string answer(std::strtoul(header + 6, nullptr, 10), '\0');
        if (!receive_all(s_, answer.data(), answer.size())) return "";
        id_ = (id_ + 1) % 1000;
        return std::string(answer.c_str());
    }

  private:
    platform::Socket s_ = platform::INVALID_SOCKET;
    unsigned id_ = 0;
};

struct Client {
    const char* name;
    std::function<bool()> set_up; // before each of its turns
    std::function<bool()> exchange;
    std::vector<double> rates;
};

} // namespace

int main(int argc, char** argv) {
    bench::RunOptions options;
    if (!bench::parse_run_options(argc, argv, "rpc_gv", &options))
        return 2;
    const int rounds = options.rounds;
    const double seconds = options.seconds;
    const fs::path program = options.program;
    fs::path folder = fs::temp_directory_path() / ("nuvra-rpc-gv-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "windows");
    const int tcp_port = free_port(true);
    const int tcp_event_port = free_port(false);
    const int rpc_port = free_port(true);
    const int rpc_event_port = free_port(false);
    {
        std::ofstream ini(folder / "ZSYS.INI", std::ios::binary);
        ini << "[IO]\r\nPORT             = 0\r\n\r\n[DISPLAY]\r\nMAX              = 0\r\n\r\n"
               "[PRINTER]\r\nMAX              = 0\r\n\r\n[CARD_READER]\r\nMAX              = 0\r\n\r\n"
               "[HOST]\r\nMAX              = 2\r\nHOST1            = TCP_IP,"
            << tcp_port << "," << tcp_event_port
            << ",5,0,127.255.255.255\r\nHOST2            = RPC,127.0.0.1," << rpc_port << ","
            << rpc_event_port << "\r\n";
    }
    setenv("NUVRA_WINDIR", (folder / "windows").c_str(), 1);

    platform::ChildProcess server;
    std::string ns = "NUVRA_WINDOW_NAMESPACE=rpc-gv-" + std::to_string(getpid());
    if (!server.start({program.string(), "--data", folder.string()}, {ns},
                      (folder / "server.out").string())) {
        std::fprintf(stderr, "rpc_gv: cannot start %s\n", program.c_str());
        return 2;
    }
    RawTcpClient raw_tcp;
    bool connected = false;
    for (int i = 0; i < 200 && !connected; ++i) {
        connected = raw_tcp.connect(tcp_port);
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string version = connected ? raw_tcp.exchange("GV") : "";
    platform::rpc::Client raw_rpc;
    int status = raw_rpc.bind("127.0.0.1", platform::rpc::Protocol::tcp, rpc_port, NUVRA_COMMAND_PROG,
                              NUVRA_COMMAND_VERS);
    if (version.empty() || status != platform::rpc::RPC_S_OK) {
        std::fprintf(stderr, "rpc_gv: the server does not answer (TCP/IP port %d, RPC port %d: %s)\n",
                     tcp_port, rpc_port, platform::rpc::rpc_status_name(status));
        server.send_signal(SIGTERM);
        server.wait(20000);
        fs::remove_all(folder);
        return 2;
    }

    NuvraErrorShowMsgBox(1); // failures on standard error
    const std::string tcp_connection = "TCP_IP,127.0.0.1," + std::to_string(tcp_port) + ",0";
    const std::string rpc_connection =
        "RPC,127.0.0.1," + std::to_string(rpc_port) + "," + std::to_string(rpc_event_port);
    char answer[ANSWER_SIZE];
    auto library_on = [&](const std::string& connection) {
        NuvraEnd();
        NuvraDisconnect();
        NuvraConnect(connection.c_str());
        return NuvraBegin() == 1 && NuvraCommandAnswer("GV", 3, answer, sizeof answer) == 1 &&
               std::string(answer) == version;
    };
    auto library_gv = [&] { return NuvraCommandAnswer("GV", 3, answer, sizeof answer) == 1; };
    std::vector<Client> clients = {
        {"libnvapi32.so RPC   ", [&] { return library_on(rpc_connection); }, library_gv, {}},
        {"libnvapi32.so TCP_IP", [&] { return library_on(tcp_connection); }, library_gv, {}},
        {"ONC RPC client      ",
         [] { return true; },
         [&] {
             char a[ANSWER_SIZE];
             int size = sizeof a;
             short result = 0;
             return platform::rpc::call_command(raw_rpc, "GV", 3, a, &size, &result) ==
                        platform::rpc::RPC_S_OK &&
                    result == 1;
         },
         {}},
        {"raw TCP/IP frames   ", [] { return true; }, [&] { return !raw_tcp.exchange("GV").empty(); }, {}},
    };

    bool failed = false;
    for (int r = 0; r < rounds && !failed; ++r) {
        std::printf("round %d:", r + 1);
        for (std::size_t k = 0; k < clients.size() && !failed; ++k) {
            Client& c = clients[(k + static_cast<std::size_t>(r)) % clients.size()];
            if (!c.set_up()) {
                std::fprintf(stderr, "\nrpc_gv: %s did not get the version text\n", c.name);
                failed = true;
                break;
            }
            c.rates.push_back(rate(seconds, c.exchange, &failed));
        }
        for (const Client& c : clients)
            std::printf("  %.0f", c.rates.empty() ? 0.0 : c.rates.back());
        std::printf("\n");
    }
    NuvraEnd();
    NuvraDisconnect();
    raw_rpc.unbind();
    server.send_signal(SIGTERM);
    auto code = server.wait(20000);
    fs::remove_all(folder);
    if (failed) {
        std::fprintf(stderr, "rpc_gv: an exchange failed\n");
        return 1;
    }
    std::printf("GV round trips per second through orvsrv32 (%s), medians of %d rounds of %.1f s each:\n",
                version.c_str(), rounds, seconds);
    for (const Client& c : clients)
        std::printf("  %s %8.0f /s\n", c.name, median(c.rates));
    double rpc = median(clients[0].rates);
    double tcp = median(clients[1].rates);
    double ratio = tcp > 0 ? rpc / tcp : 0;
    std::printf("RPC / TCP_IP through the library: %.3f (target at least %.1f)  %s\n", ratio, TARGET_RATIO,
                ratio >= TARGET_RATIO ? "ok" : "BELOW TARGET");
    std::printf("ONC RPC client / raw TCP/IP frames: %.3f\n",
                median(clients[3].rates) > 0 ? median(clients[2].rates) / median(clients[3].rates) : 0);
    std::printf("server ended with exit code %d after SIGTERM\n", code ? *code : -1);
    return ratio >= TARGET_RATIO ? 0 : 1;
}
