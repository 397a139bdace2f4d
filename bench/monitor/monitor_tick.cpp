// The work of one 700 ms communication tick of the monitor on a network of 12 ticket printers and
// 4 main displays: the server check, one poll pass (a buffer read and an out-of-tickets query for
// each printer, a version query where the generation is not known), one queued ticket for each of
// 4 printers and one queued text for each display (no flash, whose filler is a deliberate 500 ms pause),
// through libnvapi32.so (TCP/IP on loopback), orvsrv32 and nuvra-sim --pace (every byte the simulated devices
// send takes 12 bit times at 28800 baud).
//
// usage: monitor_tick [ticks, default 40]
//
// Each tick is measured in wall-clock milliseconds and set beside the tick length (700 ms) and
// beside the wire time of the same exchanges: the bytes each exchange puts on the link (address
// byte, addressing, status and ACK, command frame, answer frame, end; a display text as one
// broadcast), computed with the simulator's own framing code, times 12 bits at 28800 baud. The
// wire time is given for both directions (what a real line needs) and for the devices' direction
// alone (what the paced pty enforces: it does not pace the server's bytes). The ticks are 700 ms
// apart, so the server polls its printers between them as it would. Run it pinned (taskset -c 0),
// so that monitor, server and simulator share one processor.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "monitor/zutils.h"
#include "platform/child_process.h"
#include "platform/shared_library.h"
#include "platform/socket.h"
#include "sim/codec.h"

namespace {

constexpr int PRINTERS = 12;
constexpr int DISPLAYS = 4;
constexpr int TICK_MS = 700;
constexpr double LINK_BAUD = 28800;
constexpr double BITS_PER_BYTE = 12;

struct Exchange {
    std::string command;
    std::string answer;
};
std::vector<Exchange> exchanges;
decltype(&NuvraCommandAnswer) real_command_answer = nullptr;

std::int16_t RecordingCommandAnswer(const char* command, std::int32_t length, char* answer,
                                    std::int32_t size) {
    const std::int16_t result = real_command_answer(command, length, answer, size);
    exchanges.push_back(Exchange{command, result == 1 ? answer : ""});
    return result;
}

struct Wire {
    double toDevices = 0; // bytes
    double fromDevices = 0;
};

// Link bytes of the exchanges a list of commands caused (Parts of the link: address byte, EOT
// "0" ENQ, status ACK, command frame, answer frame, EOT DLE EOT; a display: the address byte,
// DLE, EOT "1" ENQ, the text frame, EOT DLE EOT).
Wire WireOf(const std::vector<Exchange>& list) {
    Wire wire;
    for (const Exchange& e : list) {
        if (e.command.rfind("FPRN ", 0) == 0) {
            const std::size_t blank = e.command.find(' ', 5);
            std::string text = e.command.substr(blank + 1);
            text.push_back('\0');
            wire.toDevices += 1 + 3 + static_cast<double>(nvsim::encode_command(text).size()) + 3;
            wire.fromDevices += 2 + static_cast<double>(nvsim::encode_answer(e.answer).size());
        } else if (e.command.rfind("DISP ", 0) == 0) {
            const std::size_t blank = e.command.find(' ', 5);
            std::string text = e.command.substr(blank + 1);
            text.push_back('\0');
            wire.toDevices += 1 + 1 + 3 + static_cast<double>(nvsim::encode_command(text).size()) + 3;
        }
    }
    return wire;
}

double WireMs(double bytes) {
    return bytes * BITS_PER_BYTE * 1000.0 / LINK_BAUD;
}

long CpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// "STATS" on the simulator's control socket: bytes from the master and to it.
bool LineBytes(const std::string& socket_path, long* in, long* out) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    const char request[] = "STATS\n";
    bool ok = write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1);
    std::string reply;
    char c = 0;
    while (ok && read(fd, &c, 1) == 1 && c != '\n')
        reply.push_back(c);
    close(fd);
    return ok && std::sscanf(reply.c_str(), "OK in=%ld out=%ld", in, out) == 2;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

int FreeTcpPort() {
    platform::Socket s = platform::socket_stream();
    platform::socket_bind(s, platform::IPV4_LOOPBACK, 0);
    int port = platform::socket_local_port(s);
    platform::socket_close(s);
    return port;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int ticks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    const int warmup = 5;

    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    const std::string data = root + "/data";
    QDir().mkpath(QString::fromStdString(data));
    QDir().mkpath(dir.path() + QStringLiteral("/windows"));
    qputenv("NUVRA_HOME", QByteArray::fromStdString(data));
    qputenv("NUVRA_WINDIR", (dir.path() + QStringLiteral("/windows")).toLocal8Bit());
    qputenv("NUVRA_WINDOW_NAMESPACE", QStringLiteral("monitor-tick-%1").arg(getpid()).toLocal8Bit());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       dir.path() + QStringLiteral("/registry"));
    // The simulator's "mk4" firmware ("Z91") is an Mk4 in this installation.
    QSettings(QStringLiteral("Brantel"), QStringLiteral("Nuvra Server")).setValue("Mk4-Version", "9");

    const std::string control = root + "/sim.sock";
    platform::ChildProcess sim;
    if (!sim.start({NUVRA_BIN_DIR "/sim/nuvra-sim", "--printers", std::to_string(PRINTERS), "--displays",
                    std::to_string(DISPLAYS), "--readers", "0", "--pace", "--no-stdin", "--quiet",
                    "--control", control},
                   {}, root + "/sim.out")) {
        std::fprintf(stderr, "monitor_tick: nuvra-sim does not start\n");
        return 1;
    }
    std::string pty;
    for (int i = 0; i < 200 && pty.empty(); ++i) {
        const std::string out = ReadFile(root + "/sim.out");
        if (out.rfind("PTY ", 0) == 0 && out.find('\n') != std::string::npos)
            pty = out.substr(4, out.find('\n') - 4);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int port = FreeTcpPort();
    std::ofstream(data + "/ZSYS.INI")
        << "[PORTS]\r\nCOM1 = " << pty << "\r\n\r\n[IO]\r\nPORT = 1\r\n\r\n[PRINTER]\r\nMAX = " << PRINTERS
        << "\r\n\r\n[DISPLAY]\r\nMAX = " << DISPLAYS
        << "\r\n\r\n[CARD_READER]\r\nMAX = 0\r\n\r\n[HOST]\r\nMAX = 1\r\nEVENTS = 1-7\r\n"
        << "HOST1 = TCP_IP," << port << "," << port + 1 << ",5,0,127.255.255.255\r\n";
    std::ofstream(root + "/windows/nuvraapi.ini")
        << "[SETUP]\r\nSAVE_LOG=0\r\nConnection=TCP_IP,localhost," << port << ",0\r\n";
    {
        std::ofstream config(data + "/NVConfig(localhost).cfg");
        config << "0,0," << PRINTERS << "\r\n";
        for (int p = 1; p <= PRINTERS; ++p)
            config << "Printer " << p << "\t0\t" << (p - 1) % DISPLAYS + 1 << "\t0\t\t\r\n";
    }
    platform::ChildProcess server;
    if (pty.empty() ||
        !server.start({NUVRA_BIN_DIR "/server/orvsrv32", "--data", data}, {}, root + "/server.out")) {
        std::fprintf(stderr, "monitor_tick: no simulated line or no server\n");
        return 1;
    }
    for (int i = 0; i < 200; ++i) {
        platform::Socket s = platform::socket_stream();
        const bool up = platform::socket_connect(s, platform::IPV4_LOOPBACK, port) == 0;
        platform::socket_close(s);
        if (up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    int status = 1;
    {
        ZUtils core(nullptr, QStringLiteral("monitor_tick"));
        int code = 0;
        QString message;
        if (!core.startUp() || !core.StartPrinters(&code, &message) ||
            core.network().GetPrinterCount() != PRINTERS) {
            std::fprintf(stderr, "monitor_tick: not connected (%s), %d printers on line\n",
                         qPrintable(message), core.network().GetPrinterCount());
        } else {
            platform::SharedLibrary library;
            library.open("libnvapi32.so");
            ApiBinding::Entries entries;
            entries.NuvraBegin = reinterpret_cast<decltype(entries.NuvraBegin)>(library.symbol("NuvraBegin"));
            real_command_answer =
                reinterpret_cast<decltype(real_command_answer)>(library.symbol("NuvraCommandAnswer"));
            entries.NuvraCommandAnswer = RecordingCommandAnswer;
            entries.NuvraDisconnect =
                reinterpret_cast<decltype(entries.NuvraDisconnect)>(library.symbol("NuvraDisconnect"));
            entries.NuvraEnd = reinterpret_cast<decltype(entries.NuvraEnd)>(library.symbol("NuvraEnd"));
            entries.NuvraErrorShowMsgBox = reinterpret_cast<decltype(entries.NuvraErrorShowMsgBox)>(
                library.symbol("NuvraErrorShowMsgBox"));
            entries.NuvraSetHwnd =
                reinterpret_cast<decltype(entries.NuvraSetHwnd)>(library.symbol("NuvraSetHwnd"));
            entries.NuvraTcpIpEvent =
                reinterpret_cast<decltype(entries.NuvraTcpIpEvent)>(library.symbol("NuvraTcpIpEvent"));
            core.binding().bindEntries(entries);

            std::vector<double> work, cpu, wire, paced, line, serverCpu;
            std::string kinds;
            std::vector<int> commands;
            int tickets = 0;
            int failed = 0;
            for (int tick = 0; tick < warmup + ticks; ++tick) {
                PrinterOperations& ops = core.operations();
                for (int i = 0; i < 4; ++i)
                    ops.TicketQueue
                        << QStringLiteral("%1\t%2\t1").arg((4 * tick + i) % PRINTERS + 1).arg(tick % 15 + 1);
                for (int d = 1; d <= DISPLAYS; ++d)
                    ops.SetDisplay(d, QString::number(tick + d) + QStringLiteral(".50"), false);
                exchanges.clear();
                long in0 = 0, out0 = 0, in1 = 0, out1 = 0;
                LineBytes(control, &in0, &out0);
                const long cpu0 = CpuMs();
                const long server0 = server.cpu_ms();
                QElapsedTimer timer;
                timer.start();
                PollRecords records;
                const bool reached = core.CommunicationWork(&records);
                for (int p = 1; p <= PRINTERS; ++p)
                    if (records[p].TckNo > 0) {
                        core.TicketEventOf(records[p]);
                        ++tickets;
                    }
                const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
                const long cpuUsed = CpuMs() - cpu0;
                const long serverUsed = server.cpu_ms() - server0;
                LineBytes(control, &in1, &out1);
                int errors = 0;
                for (const Exchange& e : exchanges)
                    errors += e.answer.empty() || e.answer[0] == 'N' ? 1 : 0;
                if (!reached || errors) ++failed;
                if (tick >= warmup) {
                    const Wire w = WireOf(exchanges);
                    work.push_back(ms);
                    cpu.push_back(static_cast<double>(cpuUsed));
                    serverCpu.push_back(static_cast<double>(serverUsed));
                    wire.push_back(WireMs(w.toDevices + w.fromDevices));
                    paced.push_back(WireMs(w.fromDevices));
                    line.push_back(WireMs(static_cast<double>(out1 - out0)));
                    commands.push_back(static_cast<int>(exchanges.size()));
                    std::map<std::string, int> count;
                    for (const Exchange& e : exchanges) {
                        const bool printer = e.command.rfind("FPRN ", 0) == 0;
                        std::string word = printer ? e.command.substr(e.command.find(' ', 5) + 1) : e.command;
                        count[word.substr(0, word.find(' '))]++;
                    }
                    kinds.clear();
                    for (const auto& [word, n] : count)
                        kinds += " " + word + " " + std::to_string(n);
                }
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::max(0, TICK_MS - static_cast<int>(ms))));
            }
            std::sort(commands.begin(), commands.end());
            const double w = Median(wire);
            const double m = Median(work);
            std::printf(
                "monitor_tick: %d printers, %d displays, nuvra-sim --pace 28800, %d ticks (after %d)\n",
                PRINTERS, DISPLAYS, ticks, warmup);
            std::printf("commands a tick (median)        %d  (tickets seen: %d, ticks with a refused or "
                        "failed command: %d)\n",
                        commands[commands.size() / 2], tickets, failed);
            std::printf("  the last tick's:              %s\n", kinds.c_str());
            std::printf("tick work, wall clock   median %7.1f ms   p90 %7.1f ms   max %7.1f ms\n", m,
                        Percentile(work, 0.9), Percentile(work, 1.0));
            std::printf("  share of the 700 ms tick      %5.1f %%\n", 100.0 * m / TICK_MS);
            std::printf("wire time, both directions     %7.1f ms   tick work / wire %5.2f\n", w, m / w);
            std::printf("wire time, devices' direction  %7.1f ms   (what the paced pty enforces)\n",
                        Median(paced));
            std::printf(
                "  devices' bytes counted by the simulator during the tick: %.1f ms of wire (with the\n"
                "  server's own status polls between the commands)\n",
                Median(line));
            std::printf("processor time a tick: monitor %5.1f ms, server %5.1f ms (medians)\n", Median(cpu),
                        Median(serverCpu));
            status = failed == 0 ? 0 : 2;
            core.binding().Disconnect();
        }
    }
    server.send_signal(SIGTERM);
    server.wait(20000);
    sim.send_signal(SIGTERM);
    sim.wait(5000);
    return status;
}
