// Idle processor use of orvsrv32 in three set-ups side by side, and a check that its
// once-a-second work still runs every second:
//
//   no units        IO PORT = 0 and no displays, printers or card readers
//   switched off    IO PORT = 0 and every other setting left to its default (1 display and
//                   1 printer configured on the port that is switched off)
//   IO host idle    the link port on a pty, HOST1 = IO,128,1,15,3,1 and no devices: the host
//                   announces with every run step for its on time of 3 s, then once a second
//
// usage: idle_cpu [--seconds 10] [path/to/orvsrv32]   (default: ../server/orvsrv32 beside this
// program's folder)
//
// Each set-up runs in a scratch folder of its own: the time to the first save of ZSYS.INI is
// taken, the server settles (past the IO host's on time), then its processor time over the
// measurement is read from the scheduler's per-thread counters (nanoseconds). The settings engine
// saves on the third tick of the per-second list after the first change; the first tick comes in
// the first cycle, the next two at the following second boundaries, so the file appears 1 to 2 s
// after the opening when the ticks come once a second (sooner if they came every cycle, later if
// the loop overslept). For the IO host, the announcements the far end of the pty receives are
// counted in its on time and over the measurement.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/pty.h"

namespace fs = std::filesystem;

namespace {

constexpr double TARGET_CPU_PERCENT = 0.2;
constexpr double SAVE_EARLIEST_S = 0.95;
constexpr double SAVE_LATEST_S = 2.6;
constexpr std::uint8_t IO_ANNOUNCE = 0xFF; // (128 - 1) OR 0x80
constexpr int IO_ON_TIME_S = 3;
// Announcements a second: in the on time one per run step (each waits the 15 ms hook time), when
// idle one per second.
constexpr double TARGET_ON_RATE = 10.0;
constexpr double IDLE_RATE_MIN = 0.7;
constexpr double IDLE_RATE_MAX = 1.3;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Processor time of every thread of the process, in nanoseconds (-1 when it cannot be read).
long long cpu_ns(long pid) {
    long long total = 0;
    bool any = false;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        long long ns = 0;
        if (in >> ns) {
            total += ns;
            any = true;
        }
    }
    return any ? total : -1;
}

enum class Kind { no_units, switched_off, io_host };

struct Setup {
    const char* name;
    Kind kind;
};

struct Result {
    bool started = false;
    double cpu_percent = -1;
    double saved_after = -1;
    double on_rate = -1;   // announcements a second in the on time (IO host)
    double idle_rate = -1; // and over the measurement
    int exit_code = -1;
};

// The far end of the link port: reads whatever the server sends and keeps the times of the
// announcement bytes.
class FarEnd {
public:
    explicit FarEnd(std::unique_ptr<platform::PtyPair> pty) : pty_(std::move(pty)) {
        thread_ = std::thread([this] {
            std::uint8_t b[256];
            while (!stop_) {
                int n = pty_->read_master(b, sizeof b, 20);
                std::lock_guard<std::mutex> guard(lock_);
                for (int i = 0; i < n; ++i)
                    if (b[i] == IO_ANNOUNCE)
                        times_.push_back(platform::monotonic_ms());
            }
        });
    }
    ~FarEnd() {
        stop_ = true;
        thread_.join();
    }
    int count_between(std::int64_t from, std::int64_t to) {
        std::lock_guard<std::mutex> guard(lock_);
        int n = 0;
        for (std::int64_t t : times_)
            n += t >= from && t < to;
        return n;
    }

private:
    std::unique_ptr<platform::PtyPair> pty_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::int64_t> times_;
};

Result run_setup(const fs::path& program, const Setup& setup, int index, int measure_ms) {
    Result r;
    fs::path folder = fs::temp_directory_path() / ("nuvra-idle-cpu-" + std::to_string(getpid()) + "-" +
                                                   std::to_string(index));
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::unique_ptr<FarEnd> far;
    {
        std::ofstream ini(folder / "ZSYS.INI", std::ios::binary);
        if (setup.kind == Kind::io_host) {
            auto pty = platform::PtyPair::open();
            if (!pty) {
                std::fprintf(stderr, "idle_cpu: no pty pair\n");
                return r;
            }
            ini << "[PORTS]\r\nCOM1             = " << pty->slave_path() << "\r\n\r\n[IO]\r\nPORT             = 1\r\n\r\n"
                << "[DISPLAY]\r\nMAX              = 0\r\n\r\n[PRINTER]\r\nMAX              = 0\r\n\r\n"
                << "[CARD_READER]\r\nMAX              = 0\r\n\r\n"
                << "[HOST]\r\nMAX              = 1\r\nHOST1            = IO,128,1,15," << IO_ON_TIME_S << ",1\r\n\r\n";
            far = std::make_unique<FarEnd>(std::move(pty));
        } else if (setup.kind == Kind::no_units) {
            ini << "[IO]\r\nPORT             = 0\r\n\r\n[DISPLAY]\r\nMAX              = 0\r\n\r\n"
                   "[PRINTER]\r\nMAX              = 0\r\n\r\n[CARD_READER]\r\nMAX              = 0\r\n\r\n";
        } else {
            ini << "[IO]\r\nPORT             = 0\r\n\r\n";
        }
    }
    std::error_code ec;
    auto seeded = fs::file_size(folder / "ZSYS.INI", ec);

    platform::ChildProcess server;
    std::string ns = "NUVRA_WINDOW_NAMESPACE=idle-cpu-" + std::to_string(getpid()) + "-" + std::to_string(index);
    std::int64_t started = platform::monotonic_ms();
    if (!server.start({program.string(), "--data", folder.string()}, {ns}, (folder / "server.out").string())) {
        std::fprintf(stderr, "idle_cpu: cannot start %s\n", program.c_str());
        fs::remove_all(folder);
        return r;
    }
    r.started = true;
    while (platform::monotonic_ms() - started < 10000) {
        // The first save adds the missing settings to the file.
        if (fs::file_size(folder / "ZSYS.INI", ec) > seeded && !ec) {
            r.saved_after = static_cast<double>(platform::monotonic_ms() - started) / 1000.0;
            break;
        }
        sleep_ms(5);
    }
    // Settle past the on time and the first attempt after it.
    const std::int64_t settled = started + (setup.kind == Kind::io_host ? (IO_ON_TIME_S + 2) * 1000 : 2000);
    while (platform::monotonic_ms() < settled)
        sleep_ms(20);

    long long cpu_before = cpu_ns(server.pid());
    std::int64_t wall_before = platform::monotonic_ms();
    sleep_ms(measure_ms);
    long long cpu_after = cpu_ns(server.pid());
    std::int64_t wall_after = platform::monotonic_ms();

    if (far) {
        // The on time as the server counts it starts at its opening, some ms after the start.
        r.on_rate = far->count_between(started + 500, started + (IO_ON_TIME_S - 1) * 1000 + 500) /
                    static_cast<double>(IO_ON_TIME_S - 1);
        r.idle_rate = far->count_between(wall_before, wall_after) * 1000.0 / static_cast<double>(wall_after - wall_before);
    }
    server.send_signal(SIGTERM);
    auto code = server.wait(20000);
    r.exit_code = code ? *code : -1;
    far.reset();
    if (cpu_before >= 0 && cpu_after >= 0)
        r.cpu_percent = 100.0 * static_cast<double>(cpu_after - cpu_before) / 1e6 /
                        static_cast<double>(wall_after - wall_before);
    if (r.exit_code != 0)
        std::fprintf(stderr, "idle_cpu: %s: server output:\n%s\n", setup.name,
                     [&] {
                         std::ifstream in(folder / "server.out");
                         return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                     }()
                         .c_str());
    fs::remove_all(folder);
    return r;
}

} // namespace

int main(int argc, char** argv) {
    fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "server" / "orvsrv32";
    int measure_ms = 10000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            measure_ms = std::max(1000, static_cast<int>(std::atof(argv[++i]) * 1000));
        else
            program = a;
    }
    if (!fs::exists(program)) {
        std::fprintf(stderr, "idle_cpu: no server program at %s\n", program.c_str());
        return 2;
    }
    const Setup setups[] = {
        {"no units", Kind::no_units},
        {"devices on a switched-off port", Kind::switched_off},
        {"IO host only, idle phase", Kind::io_host},
    };
    bool ok = true;
    std::printf("%-32s %12s %18s %24s %6s\n", "orvsrv32 idle", "cpu % core", "ZSYS.INI saved", "IO announcements/s",
                "exit");
    for (int i = 0; i < 3; ++i) {
        const Setup& s = setups[i];
        Result r = run_setup(program, s, i, measure_ms);
        if (!r.started)
            return 2;
        bool cpu_ok = r.cpu_percent >= 0 && r.cpu_percent < TARGET_CPU_PERCENT;
        bool save_ok = r.saved_after >= SAVE_EARLIEST_S && r.saved_after <= SAVE_LATEST_S;
        const bool io_host = s.kind == Kind::io_host;
        bool io_ok = !io_host || (r.on_rate >= TARGET_ON_RATE && r.idle_rate >= IDLE_RATE_MIN &&
                                    r.idle_rate <= IDLE_RATE_MAX);
        char io[64] = "-";
        if (io_host)
            std::snprintf(io, sizeof io, "on %.1f, idle %.2f", r.on_rate, r.idle_rate);
        std::printf("%-32s %10.3f %s %15.2f s %s %24s %s %4d\n", s.name, r.cpu_percent, cpu_ok ? " " : "!",
                    r.saved_after, save_ok ? " " : "!", io, io_ok ? " " : "!", r.exit_code);
        std::fflush(stdout);
        ok = ok && cpu_ok && save_ok && io_ok && r.exit_code == 0;
    }
    std::printf("targets: below %.1f %% of one core over %.0f s; ZSYS.INI saved %.2f to %.1f s after start (the "
                "once-a-second work runs); IO host: at least %.0f announcements/s in its on time, %.1f to %.1f/s "
                "when idle; exit code 0 after SIGTERM. '!' marks a miss.\n",
                TARGET_CPU_PERCENT, measure_ms / 1000.0, SAVE_EARLIEST_S, SAVE_LATEST_S, TARGET_ON_RATE,
                IDLE_RATE_MIN, IDLE_RATE_MAX);
    std::printf("%s\n", ok ? "all met" : "MISSED");
    return ok ? 0 : 1;
}
