// orvsrv32: the system server. Runs in the foreground in its data folder (the current directory,
// or --data DIR) until QUIT, SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include <getopt.h>
#include <systemd/sd-daemon.h>

#include "platform/event_loop.h"
#include "platform/instance_lock.h"
#include "platform/window_endpoint.h"
#include "server/check_config.h"
#include "server/core/errorsys.h"
#include "server/core/inisys.h"
#include "server/core/port.h"
#include "server/core/run.h"
#include "server/core/version.h"

namespace {

constexpr const char* LOCK_FILE = "orvsrv32.lock";

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_ALREADY_RUNNING = 3;
constexpr int EXIT_SETTINGS_FAULTY = 1;

void usage(std::FILE* out) {
    std::fprintf(out, "usage: orvsrv32 [--data DIR] [--check-config] [--about] [--version] [--help]\n"
                      "  --data DIR  work in DIR (the data folder: ZSYS.INI, LOG/ERROR.LOG); default: the\n"
                      "              current directory\n"
                      "  --check-config  report every numbered settings error of ZSYS.INI that the start\n"
                      "              would raise, and exit 1 if there is one; opens no port or device\n"
                      "  --about     show the About box text\n"
                      "  --version   show the version\n"
                      "SIGTERM or SIGINT closes the server as closing its window does.\n");
}

void print_about() { std::printf("%s\n\n%s", ABOUT_CAPTION, server_about_text().c_str()); }

int check_config(const std::string& folder) {
    SettingsCheck check = check_settings();
    std::string file = folder + "/" + INI_FILE;
    for (const std::string& note : check.notes)
        std::fprintf(stderr, "%s: note: %s\n", file.c_str(), note.c_str());
    for (const SettingsFault& fault : check.faults)
        std::fprintf(stderr, "%s: error %d: %s\n", file.c_str(), fault.number, fault.text.c_str());
    if (!check.faults.empty()) {
        std::fprintf(stderr, "%s: %zu settings error%s\n", file.c_str(), check.faults.size(),
                     check.faults.size() == 1 ? "" : "s");
        return EXIT_SETTINGS_FAULTY;
    }
    std::printf("%s: no settings errors\n", file.c_str());
    return 0;
}

// Returns -1 to go on, otherwise the exit status.
int parse(int argc, char** argv, std::string* data, bool* check) {
    enum { OPT_DATA = 256, OPT_ABOUT, OPT_VERSION, OPT_CHECK_CONFIG };
    static const option LONG_OPTIONS[] = {
        {"data", required_argument, nullptr, OPT_DATA},
        {"check-config", no_argument, nullptr, OPT_CHECK_CONFIG},
        {"about", no_argument, nullptr, OPT_ABOUT},
        {"version", no_argument, nullptr, OPT_VERSION},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":h", LONG_OPTIONS, nullptr)) != -1;) {
        switch (c) {
        case 'h':
            usage(stdout);
            return 0;
        case OPT_VERSION:
            std::printf("%s\n", server_version());
            return 0;
        case OPT_ABOUT:
            print_about();
            return 0;
        case OPT_DATA:
            *data = optarg;
            break;
        case OPT_CHECK_CONFIG:
            *check = true;
            break;
        case ':':
            std::fprintf(stderr, "orvsrv32: option '%s' needs a value\n", argv[optind - 1]);
            usage(stderr);
            return EXIT_USAGE;
        default:
            // A short option inside a group leaves optind where it was.
            if (optopt > 0 && optopt < 256)
                std::fprintf(stderr, "orvsrv32: unknown option '-%c'\n", optopt);
            else
                std::fprintf(stderr, "orvsrv32: unknown option '%s'\n", argv[optind - 1]);
            usage(stderr);
            return EXIT_USAGE;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "orvsrv32: unexpected argument '%s'\n", argv[optind]);
        usage(stderr);
        return EXIT_USAGE;
    }
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    std::string data;
    bool check = false;
    if (int status = parse(argc, argv, &data, &check); status >= 0)
        return status;

    if (!data.empty()) {
        // A check leaves the file system as it finds it.
        std::error_code ec;
        if (!check)
            std::filesystem::create_directories(data, ec);
        std::filesystem::current_path(data, ec);
        if (ec) {
            std::fprintf(stderr, "orvsrv32: cannot work in the data folder '%s': %s\n", data.c_str(),
                         ec.message().c_str());
            return 1;
        }
    }
    std::error_code ec;
    std::string folder = std::filesystem::current_path(ec).string();
    // No lock: the check writes nothing, and may run beside a server in the same folder.
    if (check)
        return check_config(folder);

    // Taken before anything in the folder is touched, so a second copy leaves the first's files alone.
    platform::InstanceLock lock;
    switch (lock.acquire(LOCK_FILE)) {
    case platform::InstanceLock::Result::taken:
        break;
    case platform::InstanceLock::Result::held_elsewhere:
        if (lock.holder() > 0)
            std::fprintf(stderr,
                         "orvsrv32: another server (process %ld) is already running in '%s'; this copy exits.\n",
                         lock.holder(), folder.c_str());
        else
            std::fprintf(stderr, "orvsrv32: another server is already running in '%s'; this copy exits.\n",
                         folder.c_str());
        return EXIT_ALREADY_RUNNING;
    case platform::InstanceLock::Result::failed:
        std::fprintf(stderr, "orvsrv32: cannot lock '%s' in '%s': %s\n", LOCK_FILE, folder.c_str(),
                     lock.error_text().c_str());
        return 1;
    }

    platform::ignore_signal(SIGPIPE);
    platform::EventLoop loop;
    loop.catch_signals({SIGTERM, SIGINT}, [&loop](int) { loop.post_quit(0); });
    server_set_table(server_module_table);
    server_attach_loop(&loop);
    port_set_unit_notice(server_wake);

    platform::WindowEndpoint window(loop, server_window_procedure);
    switch (window.open(SERVER_TITLE)) {
    case platform::EndpointStatus::ok:
        break;
    case platform::EndpointStatus::title_taken:
        std::fprintf(stderr,
                     "orvsrv32: %s; this server runs without it, and programs that look for \"%s\" find the "
                     "other one.\n",
                     window.error_text().c_str(), SERVER_TITLE);
        break;
    case platform::EndpointStatus::failed:
        std::fprintf(stderr,
                     "orvsrv32: no window endpoint (%s); direct commands and event windows are not served.\n",
                     window.error_text().c_str());
        break;
    }

    loop.set_message_handler(
        [](const platform::Message& message) { server_window_procedure(message, nullptr); });
    // Ready once the hosts serve: the first whole cycle has run the host manager, whose first run
    // opens the listeners. A failed opening leaves the server up without cycles, waiting for
    // RESTART: it is ready for that, and says so in its status.
    bool ready = false;
    loop.set_idle([&ready] {
        const int wait = server_idle();
        if (!ready && (server_whole_cycles() > 0 || !modules_running)) {
            ready = true;
            if (modules_running) {
                std::fprintf(stderr, "<6>orvsrv32: serving\n");
                sd_notify(0, "READY=1\nSTATUS=Serving");
            } else {
                std::fprintf(stderr, "<4>orvsrv32: stopped by an error at the opening, waiting for RESTART\n");
                sd_notify(0, "READY=1\nSTATUS=Stopped by an error at the opening (see the error log); waiting for "
                             "RESTART");
            }
            std::fflush(stderr);
        }
        return wait;
    });
    loop.set_wait_hooks(server_sleep_begin, server_sleep_end);

    // Standard error is the journal's under systemd: the error log's groups go there too, and the
    // start and stop lines, each line one entry with its priority.
    error_set_journal(true);
    const std::string version = server_version();
    std::fprintf(stderr, "<6>%s starting in '%s'\n", version.substr(0, version.find('\n')).c_str(), folder.c_str());
    server_window_setup(window.handle());
    loop.run();
    sd_notify(0, "STOPPING=1");
    std::fprintf(stderr, "<6>orvsrv32: stopping\n");
    server_shutdown();
    port_set_unit_notice(nullptr);
    server_attach_loop(nullptr);
    window.close();
    std::fprintf(stderr, "<6>orvsrv32: stopped\n");
    return 0;
}
