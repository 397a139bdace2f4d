// Line noise, as a property over seeds: the device modules drive a simulated network (4 ticket
// printers, 2 main displays, a card reader) paced at 28800 baud while the simulator puts bursts
// of random bytes on the line at random moments, customers print tickets, rolls run out and are
// replaced, printers jam and restart, cards are read; meanwhile host commands go to the printers.
// Everything the server reports is checked against the simulator's own record of what happened:
//
//   - an event for a printer status bit needs a rise of that bit in the status bytes the printer
//     really sent (no more events than rises, at every moment), a ticket event a printed ticket;
//     a card event a status byte of the reader that announced a card, and its text is "" or an
//     answer the reader gave to "GRS";
//   - an answer handed to a host is an answer the addressed printer gave to that very command
//     while the exchange ran, or the exchange failed;
//   - after the noise stops the line is back to normal within 2 s: from then on every host command
//     is answered, and a ticket printed at every printer raises its event.
//
// usage: link_noise_test [--seeds A-B] [--seconds S] [--verbose]
//   --seeds    seeds to run, each a network with its own noise (default 1-4)
//   --seconds  seconds of noise per seed (default 2.5); the line is then watched 3 s without
// Seeds that are multiples of 4 start their noise with 8 KiB at once, more than the line carries
// in three seconds: answers queue up behind it as they did behind the NOISE floods that kept the
// line one answer behind for minutes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/clock.h"
#include "server/core/errorsys.h"
#include "server/core/run.h"
#include "server/devices/cardreader.h"
#include "server/devices/device.h"
#include "server/devices/display.h"
#include "server/devices/printer.h"
#include "sim/config.h"
#include "sim/pty_line.h"

namespace fs = std::filesystem;

namespace {

constexpr int PRINTERS = 4;
constexpr int LINE_BAUD = 28800;
constexpr int FLOOD_BYTES = 4096;
constexpr int FLOOD_COUNT = 2;
constexpr double WATCH_SECONDS = 3.0;   // after the noise
constexpr std::int64_t RECOVERY_LIMIT_MS = 2000;
constexpr std::int64_t LIVENESS_MS = 3000;

struct RaisedEvent {
    int event;
    int unit;
    std::string text;
    std::int64_t at;
};

std::vector<RaisedEvent> raised;
void capture_event(int event, int unit, const char* text) {
    raised.push_back(RaisedEvent{event, unit, text ? text : "", platform::monotonic_ms()});
}

// The simulator's record, filled on its runner's thread.
struct Record {
    std::mutex lock;
    std::vector<nvsim::Happening> all;
    std::size_t size() {
        std::lock_guard<std::mutex> guard(lock);
        return all.size();
    }
    std::vector<nvsim::Happening> slice(std::size_t from, std::size_t to) {
        std::lock_guard<std::mutex> guard(lock);
        to = std::min(to, all.size());
        return std::vector<nvsim::Happening>(all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(to));
    }
};

struct Totals {
    long events = 0;
    long answers = 0;        // answers checked against the record
    long failed_commands = 0; // host commands answered with an error
    long noise_bytes = 0;
    long violations = 0;
    std::vector<std::int64_t> recovery_ms;
};

struct SeedResult {
    long events = 0;
    long answers = 0;
    long failed = 0;
    long noise_bytes = 0;
    std::int64_t recovery_ms = 0;
    std::vector<std::string> violations;
};

std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

int event_bit(int event) {
    switch (event) {
    case 1:
        return 0x04;
    case 2:
        return 0x02;
    case 3:
        return 0x40;
    case 4:
        return 0x20;
    case 5:
        return 0x10;
    case 6:
        return 0x08;
    default:
        return 0;
    }
}

// Every event raised must be covered by what the record shows up to its moment.
void check_events(const std::vector<nvsim::Happening>& record, SeedResult& r) {
    std::map<std::string, std::uint8_t> last;          // last status sent, per device
    std::map<std::pair<std::string, int>, long> rises; // (device, bit) -> rises so far
    std::map<std::string, long> tickets;
    std::map<std::string, long> card_statuses;         // reader statuses announcing a "GRS" read
    std::map<std::string, std::vector<std::string>> grs_answers;
    std::map<std::pair<int, int>, long> seen;          // (event, unit) -> raised so far
    std::size_t next = 0;
    for (const RaisedEvent& e : raised) {
        for (; next < record.size() && record[next].at <= e.at; ++next) {
            const nvsim::Happening& h = record[next];
            switch (h.kind) {
            case nvsim::Happening::Kind::status: {
                const std::uint8_t before = last[h.device];
                for (int bit = 1; bit < 0x80; bit <<= 1)
                    if ((h.status & bit) && !(before & bit))
                        ++rises[{h.device, bit}];
                last[h.device] = h.status;
                if (h.device[0] == 'R' && (h.status & 0x10))
                    ++card_statuses[h.device];
                break;
            }
            case nvsim::Happening::Kind::ticket:
                ++tickets[h.device];
                break;
            case nvsim::Happening::Kind::answer:
                if (h.command == "GRS")
                    grs_answers[h.device].push_back(h.answer);
                break;
            }
        }
        ++r.events;
        const long count = ++seen[{e.event, e.unit}];
        const std::string printer = "P" + std::to_string(e.unit + 1);
        const std::string reader = "R" + std::to_string(e.unit + 1);
        const int bit = event_bit(e.event);
        long allowed = bit ? rises[{printer, bit}] : 0;
        if (e.event == 1)
            allowed = std::min(allowed, tickets[printer]);
        if (e.event == 6) {
            allowed += card_statuses[reader];
            const auto& texts = grs_answers[reader];
            if (!e.text.empty() && std::find(texts.begin(), texts.end(), e.text) == texts.end())
                r.violations.push_back("EVENT 6 " + std::to_string(e.unit + 1) + " \"" + printable(e.text) +
                                       "\": no such answer of " + reader + " to GRS");
        }
        if (count > allowed)
            r.violations.push_back("EVENT " + std::to_string(e.event) + " " + std::to_string(e.unit + 1) +
                                   " (the " + std::to_string(count) + ". one) without a real change at " +
                                   printer + (e.event == 6 ? " or " + reader : ""));
    }
}

void write_settings(const std::string& slave) {
    std::ofstream("ZSYS.INI", std::ios::trunc)
        << "[PORTS]\nCOM1 = " << slave << "\n\n[IO]\nPORT = 1\nTIME_OUT = 60\n\n"
        << "[PROTOCOL]\nANSWER_TIME_OUT = 500\nCONNECT_TIME_OUT = 150\n\n"
        << "[PRINTER]\nMAX = " << PRINTERS << "\nID_NO_START = 89\n\n[DISPLAY]\nMAX = 2\nID_NO_START = 81\n\n"
        << "[CARD_READER]\nMAX = 1\nID_NO = 120\nUNIT_NO_START = 1\n\n";
}

void pass() {
    display_run();
    printer_run();
    card_run();
    error_discard(); // the main loop logs them; a noisy line leaves plenty
}

class Run {
public:
    Run(unsigned seed, double noise_seconds, bool verbose)
        : seed_(seed), noise_seconds_(noise_seconds), verbose_(verbose), rng_(seed * 7919u + 17u) {}

    SeedResult run() {
        nvsim::NetworkConfig network;
        const char* firmware[PRINTERS] = {"78", "85", "doz", "mk4"};
        std::string error;
        for (int p = 0; p < PRINTERS; ++p)
            nvsim::add_device_line(network, "printer " + std::to_string(89 + p) + " 0 fw=" + firmware[p] + " roll=30",
                                   error);
        nvsim::add_device_line(network, "display 81 1", error);
        nvsim::add_device_line(network, "display 82 1", error);
        nvsim::add_device_line(network, "reader 120 1", error);
        nvsim::RunnerOptions options;
        options.pace_baud = LINE_BAUD;
        sim_ = nvsim::PtyLine::open(network, options, seed_);
        if (!sim_) {
            result_.violations.push_back("the simulated line did not open");
            return result_;
        }
        sim_->line().set_record([this](const nvsim::Happening& h) {
            std::lock_guard<std::mutex> guard(record_.lock);
            record_.all.push_back(h);
        });
        write_settings(sim_->slave_path());
        raised.clear();
        ServerTable table = device_module_table();
        table.hooks.host_event_raise = capture_event;
        server_set_table(table);
        error_discard();
        server_open_all();
        if (error_pending()) {
            result_.violations.push_back("the modules did not open: error " + std::to_string(error_pending()));
            error_discard();
        } else {
            exercise();
        }
        error_discard();
        server_close_all();
        sim_->line().set_record(nullptr);
        result_.noise_bytes = sim_->line().stats().noise_bytes;
        sim_.reset();
        check_events(record_.all, result_);
        return result_;
    }

private:
    std::string control(const std::string& line) { return sim_->line().control(line); }

    void exercise() {
        for (std::int64_t until = platform::monotonic_ms() + 300; platform::monotonic_ms() < until;)
            pass();

        const double rate = 10 + static_cast<double>(rng_() % 70);
        const int longest = std::vector<int>{1, 4, 16, 32}[seed_ % 4];
        const bool flood = seed_ % 4 == 0;
        control("NOISE ON " + std::to_string(static_cast<int>(rate)) + " " + std::to_string(longest));
        std::int64_t noise_until = platform::monotonic_ms() + static_cast<std::int64_t>(noise_seconds_ * 1000);
        if (flood) {
            for (int i = 0; i < FLOOD_COUNT; ++i)
                control("NOISE " + std::to_string(FLOOD_BYTES));
            // The flood is over once the paced line has carried it.
            noise_until = std::max(noise_until, platform::monotonic_ms() +
                                                    FLOOD_COUNT * FLOOD_BYTES * 12 * 1000 / LINE_BAUD + 200);
        }
        if (verbose_)
            std::printf("seed %u: noise %d bursts/s of 1..%d bytes%s for %.1f s\n", seed_, static_cast<int>(rate),
                        longest, flood ? ", after a flood of 8 KiB" : "",
                        static_cast<double>(noise_until - platform::monotonic_ms()) / 1000);
        restarts_until_ = noise_until - 1000;
        while (platform::monotonic_ms() < noise_until)
            step();
        control("NOISE OFF");
        noise_off_ = platform::monotonic_ms();
        back_at_ = -1;
        const std::int64_t watch_until = noise_off_ + static_cast<std::int64_t>(WATCH_SECONDS * 1000);
        while (platform::monotonic_ms() < watch_until)
            step();
        result_.recovery_ms = (back_at_ < 0 ? watch_until : back_at_) - noise_off_;
        if (result_.recovery_ms > RECOVERY_LIMIT_MS)
            result_.violations.push_back("host commands were not answered for good until " +
                                         std::to_string(result_.recovery_ms) +
                                         " ms after the noise stopped");
        liveness();
    }

    // One pass of the device modules, one host command to a printer, now and then something at
    // the devices.
    void step() {
        pass();
        host_command();
        if (rng_() % 8 == 0)
            happen();
    }

    void host_command() {
        const int p = static_cast<int>(rng_() % PRINTERS);
        std::string command;
        switch (rng_() % 6) {
        case 0:
            command = "GV";
            break;
        case 1:
            command = "GS";
            break;
        case 2:
            command = "QM";
            break;
        case 3:
            command = "GP " + std::to_string(rng_() % 15);
            break;
        case 4:
            command = "GT " + std::to_string(rng_() % 15) + " 0";
            break;
        default:
            command = "GB " + std::to_string(1 + rng_() % 5);
            break;
        }
        const std::size_t before = record_.size();
        char answer[2001] = "";
        printer_command_answer(p, command.c_str(), static_cast<int>(command.size()) + 1, answer, sizeof answer);
        const std::int64_t now = platform::monotonic_ms();
        if (error_pending()) {
            if (noise_off_ > 0) {
                back_at_ = -1;
                if (verbose_)
                    std::printf("  %lld ms after the noise: FPRN %d %s failed: %s\n",
                                static_cast<long long>(now - noise_off_), p + 1, command.c_str(),
                                error_recorded_count() > 1 ? error_recorded_text(error_recorded_count() - 2) : "");
            }
            error_discard();
            ++result_.failed;
            return;
        }
        if (noise_off_ > 0 && back_at_ < 0)
            back_at_ = now;
        // The record of the printer's exchange is complete once the answer has been read.
        const std::string device = "P" + std::to_string(p + 1);
        bool found = false;
        for (const nvsim::Happening& h : record_.slice(before, record_.size()))
            found = found || (h.kind == nvsim::Happening::Kind::answer && h.device == device &&
                              h.command == command && h.answer == answer);
        ++result_.answers;
        if (!found)
            result_.violations.push_back("FPRN " + std::to_string(p + 1) + " " + command + " answered \"" +
                                         printable(answer) + "\", which " + device + " did not send");
    }

    void happen() {
        const int p = 1 + static_cast<int>(rng_() % PRINTERS);
        const std::string n = std::to_string(p);
        switch (rng_() % 10) {
        case 0:
        case 1:
        case 2:
            control("PRESS " + n + " " + std::to_string(1 + rng_() % 15) + " " + std::to_string(1 + rng_() % 3));
            break;
        case 3:
            control("ROLL " + n);
            break;
        case 4:
            control(std::string("JAM ") + n + (rng_() % 2 ? " ON" : " OFF"));
            break;
        case 5:
            // A restarting printer does not answer: none is left restarting when the noise stops.
            if (platform::monotonic_ms() < restarts_until_)
                control("RESTART " + n + " 300");
            break;
        case 6:
            control("GRS R1 card" + std::to_string(rng_() % 1000));
            break;
        case 7:
            control("SWIPE R1 t1-" + std::to_string(rng_() % 100) + "||t3");
            break;
        case 8:
            control("VALUE R1 v" + std::to_string(rng_() % 100));
            break;
        default:
            control("EMPTY " + n);
            break;
        }
    }

    // Every printer with a roll and without a jam prints tickets: each raises its event soon. A
    // ticket is pressed again every half second where none was reported yet: a printer forgets
    // its ticket bit once it has answered a poll, so a poll lost on a busy machine loses it.
    void liveness() {
        for (int p = 1; p <= PRINTERS; ++p) {
            control("JAM " + std::to_string(p) + " OFF");
            control("ROLL " + std::to_string(p));
        }
        for (std::int64_t until = platform::monotonic_ms() + 1000; platform::monotonic_ms() < until;)
            pass(); // the new rolls and restarts are reported first
        const std::size_t from = raised.size();
        const std::int64_t until = platform::monotonic_ms() + LIVENESS_MS;
        std::vector<bool> reported(PRINTERS, false);
        std::int64_t press_at = 0;
        while (platform::monotonic_ms() < until &&
               std::count(reported.begin(), reported.end(), true) < PRINTERS) {
            if (platform::monotonic_ms() >= press_at) {
                for (int p = 0; p < PRINTERS; ++p)
                    if (!reported[static_cast<std::size_t>(p)])
                        control("PRESS " + std::to_string(p + 1) + " 1");
                press_at = platform::monotonic_ms() + 500;
            }
            pass();
            for (std::size_t i = from; i < raised.size(); ++i)
                if (raised[i].event == 1 && raised[i].unit >= 0 && raised[i].unit < PRINTERS)
                    reported[static_cast<std::size_t>(raised[i].unit)] = true;
        }
        for (int p = 0; p < PRINTERS; ++p)
            if (!reported[static_cast<std::size_t>(p)])
                result_.violations.push_back("a ticket printed at P" + std::to_string(p + 1) +
                                             " after the noise raised no event within " +
                                             std::to_string(LIVENESS_MS) + " ms");
    }

    unsigned seed_;
    double noise_seconds_;
    bool verbose_;
    std::mt19937 rng_;
    std::unique_ptr<nvsim::PtyLine> sim_;
    Record record_;
    SeedResult result_;
    std::int64_t noise_off_ = 0;
    std::int64_t back_at_ = -1; // after the noise: since this answer every command was answered
    std::int64_t restarts_until_ = 0;
};

bool parse_seeds(const char* text, unsigned* first, unsigned* last) {
    char* end = nullptr;
    *first = static_cast<unsigned>(std::strtoul(text, &end, 10));
    *last = *first;
    if (*end == '-')
        *last = static_cast<unsigned>(std::strtoul(end + 1, &end, 10));
    return *end == '\0' && *first >= 1 && *last >= *first;
}

std::int64_t percentile(std::vector<std::int64_t> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

} // namespace

int main(int argc, char** argv) {
    unsigned first = 1;
    unsigned last = 4;
    double seconds = 2.5;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seeds" && i + 1 < argc && parse_seeds(argv[i + 1], &first, &last)) {
            ++i;
        } else if (a == "--seconds" && i + 1 < argc && std::atof(argv[i + 1]) > 0) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--verbose") {
            verbose = true;
        } else {
            std::fprintf(stderr, "usage: link_noise_test [--seeds A-B] [--seconds S] [--verbose]\n");
            return 2;
        }
    }

    const fs::path folder = fs::temp_directory_path() / ("nuvra-link-noise-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path previous = fs::current_path();
    fs::current_path(folder);

    Totals totals;
    for (unsigned seed = first; seed <= last; ++seed) {
        Run run(seed, seconds, verbose);
        const SeedResult r = run.run();
        totals.events += r.events;
        totals.answers += r.answers;
        totals.failed_commands += r.failed;
        totals.noise_bytes += r.noise_bytes;
        totals.violations += static_cast<long>(r.violations.size());
        totals.recovery_ms.push_back(r.recovery_ms);
        std::printf("seed %u: %ld noise bytes, %ld events and %ld answers checked, %ld commands failed, line "
                    "normal %lld ms after the noise%s\n",
                    seed, r.noise_bytes, r.events, r.answers, r.failed, static_cast<long long>(r.recovery_ms),
                    r.violations.empty() ? "" : ", VIOLATED:");
        for (std::size_t i = 0; i < r.violations.size() && i < 10; ++i)
            std::printf("  %s\n", r.violations[i].c_str());
        if (r.violations.size() > 10)
            std::printf("  ... %zu more\n", r.violations.size() - 10);
        std::fflush(stdout);
    }
    std::printf("%u seeds: %ld noise bytes, %ld events and %ld answers checked, %ld commands failed, %ld "
                "violations; recovery after the noise p50 %lld ms, max %lld ms\n",
                last - first + 1, totals.noise_bytes, totals.events, totals.answers, totals.failed_commands,
                totals.violations, static_cast<long long>(percentile(totals.recovery_ms, 0.5)),
                static_cast<long long>(percentile(totals.recovery_ms, 1.0)));

    fs::current_path(previous);
    fs::remove_all(folder);
    return totals.violations == 0 ? 0 : 1;
}
