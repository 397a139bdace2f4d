// GV round trips per second through libnvapi32.so over DDE, beside the same over TCP_IP, beside a
// minimal sd-bus echo method on the same bus: the bus's own limit. All against one real orvsrv32
// with HOST1 = DDE and HOST2 = TCP_IP and no devices, on a private dbus-daemon.
//
// A DDE command is two bus round trips (a poke on "Command", then a request on "Answer"), so the
// bus limit for one GV is two echo calls: each echo sample makes 2 * N calls for N GVs and is
// counted as N. Target: DDE reaches 0.7 times that limit.
//
// usage: dde_gv [--rounds R] [--count N] [path/to/orvsrv32]
//        (default: 5 rounds of 5000 round trips each; the server beside this program's folder)
// Pin it to one processor as the figures are meant: taskset -c 0 dde_gv (every child inherits it).
// The three clients take turns, the order rotating every round; medians are compared.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>
#include <unistd.h>

#include "api/nvapi32.h"
#include "platform/child_process.h"
#include "platform/dde/tests/private_bus.h"
#include "platform/socket.h"
#include "bench/bench_util.h"

namespace fs = std::filesystem;

namespace {

using bench::free_port;
using bench::median;

constexpr double TARGET_RATIO = 0.7;
constexpr int ANSWER_SIZE = 512;
const char* const ECHO_NAME = "org.nuvra.bench.echo";
const char* const ECHO_PATH = "/org/nuvra/bench";
const char* const ECHO_INTERFACE = "org.nuvra.bench.Echo";

int echo_method(sd_bus_message* m, void*, sd_bus_error*) {
    const char* text = nullptr;
    int r = sd_bus_message_read(m, "s", &text);
    if (r < 0) return r;
    return sd_bus_reply_method_return(m, "s", text);
}

const sd_bus_vtable echo_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "s", "s", echo_method, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// The echo service: the least a bus service can do per call. Runs until killed.
int serve_echo() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0 || sd_bus_add_object_vtable(bus, nullptr, ECHO_PATH, ECHO_INTERFACE, echo_vtable,
                                                               nullptr) < 0 ||
        sd_bus_request_name(bus, ECHO_NAME, 0) < 0) {
        std::fprintf(stderr, "dde_gv: the echo service cannot start\n");
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) return 1;
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
    }
}

bool echo_call(sd_bus* bus, const char* text) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, ECHO_NAME, ECHO_PATH, ECHO_INTERFACE, "Echo", &error, &reply, "s", text);
    sd_bus_error_free(&error);
    bool ok = r >= 0;
    sd_bus_message_unref(reply);
    return ok;
}

// Round trips per second for `count` exchanges.
template <class Exchange> double rate(int count, Exchange exchange, bool* failed) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        if (!exchange()) {
            *failed = true;
            return 0;
        }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(count) / std::max(elapsed.count(), 1e-6);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--echo-service") == 0) return serve_echo();
    int rounds = 5;
    int count = 5000;
    fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "server" / "orvsrv32";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--count" && i + 1 < argc)
            count = std::max(1, std::atoi(argv[++i]));
        else
            program = a;
    }
    if (!fs::exists(program)) {
        std::fprintf(stderr, "dde_gv: no server program at %s\n", program.c_str());
        return 2;
    }
    ddetest::PrivateBus bus;
    if (!bus.start_as_session()) {
        std::fprintf(stderr, "dde_gv: cannot start a private dbus-daemon\n");
        return 2;
    }
    fs::path folder = fs::temp_directory_path() / ("nuvra-dde-gv-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "windows");
    int port = free_port(true);
    int event_port = free_port(false);
    {
        std::ofstream ini(folder / "ZSYS.INI", std::ios::binary);
        ini << "[IO]\r\nPORT = 0\r\n\r\n[DISPLAY]\r\nMAX = 0\r\n\r\n[PRINTER]\r\nMAX = 0\r\n\r\n"
               "[CARD_READER]\r\nMAX = 0\r\n\r\n[HOST]\r\nMAX = 2\r\nHOST1 = DDE\r\nHOST2 = TCP_IP,"
            << port << "," << event_port << ",5,0,127.255.255.255\r\n";
    }
    setenv("NUVRA_WINDIR", (folder / "windows").c_str(), 1);

    platform::ChildProcess server;
    platform::ChildProcess echo;
    std::string ns = "NUVRA_WINDOW_NAMESPACE=dde-gv-" + std::to_string(getpid());
    std::string self = fs::read_symlink("/proc/self/exe").string();
    if (!server.start({program.string(), "--data", folder.string()}, {ns}, (folder / "server.out").string()) ||
        !echo.start({self, "--echo-service"}, {}, (folder / "echo.out").string())) {
        std::fprintf(stderr, "dde_gv: cannot start the server or the echo service\n");
        return 2;
    }
    auto stop = [&](int code) {
        NuvraDisconnect();
        echo.send_signal(SIGKILL);
        echo.wait(5000);
        server.send_signal(SIGTERM);
        server.wait(20000);
        if (!folder.empty()) fs::remove_all(folder);
        return code;
    };

    NuvraErrorShowMsgBox(1); // failures on standard error
    char answer[ANSWER_SIZE] = {};
    const std::string tcp = "TCP_IP,127.0.0.1," + std::to_string(port) + ",0";
    // Waits (bounded) for the server's hosts.
    auto use = [&](const std::string& connection) {
        NuvraDisconnect();
        NuvraConnect(connection.c_str());
        for (int i = 0; i < 100; ++i) {
            if (NuvraCommandAnswer("GV", 3, answer, sizeof answer) == 1 && answer[0]) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    NuvraErrorShowMsgBox(0); // the server may still be starting

    if (!use(tcp) || !use("DDE")) {
        std::fprintf(stderr, "dde_gv: the server does not answer over TCP_IP and DDE (%s)\n",
                     (folder / "server.out").c_str());
        folder.clear();
        return stop(2);
    }
    NuvraErrorShowMsgBox(1);
    const std::string version = answer;

    sd_bus* client = nullptr;
    if (sd_bus_open_user(&client) < 0) return stop(2);
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
        ready = echo_call(client, "GV");
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready) {
        std::fprintf(stderr, "dde_gv: the echo service does not answer\n");
        return stop(2);
    }

    bool failed = false;
    std::vector<double> dde_rates, tcp_rates, echo_rates;
    auto gv = [&] { return NuvraCommandAnswer("GV", 3, answer, sizeof answer) == 1 && answer[0]; };
    auto echo_pair = [&] { return echo_call(client, "GV") && echo_call(client, version.c_str()); };
    for (int r = 0; r < rounds && !failed; ++r) {
        double d = 0, t = 0, e = 0;
        for (int k = 0; k < 3 && !failed; ++k) {
            switch ((r + k) % 3) {
            case 0:
                failed = !use("DDE");
                d = rate(count, gv, &failed);
                break;
            case 1:
                failed = !use(tcp);
                t = rate(count, gv, &failed);
                break;
            default:
                e = rate(count, echo_pair, &failed);
                break;
            }
        }
        dde_rates.push_back(d);
        tcp_rates.push_back(t);
        echo_rates.push_back(e);
        std::printf("round %d: DDE %8.0f /s   TCP_IP %8.0f /s   bus limit %8.0f /s   DDE/limit %.3f\n", r + 1, d, t,
                    e, e > 0 ? d / e : 0);
    }
    sd_bus_flush_close_unref(client);
    if (failed) {
        std::fprintf(stderr, "dde_gv: an exchange failed\n");
        return stop(1);
    }
    double d = median(dde_rates), t = median(tcp_rates), e = median(echo_rates);
    double ratio = e > 0 ? d / e : 0;
    std::printf("GV round trips (%d per sample) through orvsrv32, medians of %d rounds:\n", count, rounds);
    std::printf("  DDE                       %8.0f /s\n", d);
    std::printf("  TCP_IP                    %8.0f /s   (DDE/TCP_IP %.3f)\n", t, t > 0 ? d / t : 0);
    std::printf("  bus limit (2 echo calls)  %8.0f /s   (echo calls %8.0f /s)\n", e, 2 * e);
    std::printf("  DDE / bus limit %.3f (target at least %.1f)  %s\n", ratio, TARGET_RATIO,
                ratio >= TARGET_RATIO ? "ok" : "BELOW TARGET");
    return stop(ratio >= TARGET_RATIO ? 0 : 1);
}
