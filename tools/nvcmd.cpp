// nvcmd: sends command lines to the system server through libnvapi32.so, the way applications
// do it (the library is loaded by name at run time and its exports bound by name), and prints the
// answers and, on request, the server's events.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <getopt.h>
#include <sys/mman.h>
#include <unistd.h>

#include "api/nvapi32.h"

// Present in sanitizer builds only.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace {

const char* const USAGE =
    "usage: nvcmd [options] [COMMAND...]\n"
    "Sends COMMAND (its words joined by blanks) to the system server and prints the answer.\n"
    "Without COMMAND, reads commands from standard input, one a line.\n"
    "  -c CONNECTION    connection string instead of [SETUP] CONNECTION of NUVRAAPI.INI,\n"
    "                   e.g. TCP_IP,127.0.0.1,500,501 (host, port, event port; event port 0:\n"
    "                   no events)\n"
    "  --events         print server events as they arrive: EVENT <event> <unit> <text>\n"
    "  --wait SECONDS   with --events: keep listening this long after the last command\n"
    "                   (default with a COMMAND: until interrupted)\n"
    "  -h, --help       this text\n"
    "The settings file NUVRAAPI.INI is looked for in the current folder, then in $NUVRA_WINDIR\n"
    "(else $XDG_CONFIG_HOME/nuvra); with -c only its [PROTOCOL] time-outs and tries are read.\n"
    "Errors are printed on standard error.\n"
    "Exit status: 0 when every command was answered, 1 otherwise, 2 for usage errors.\n";

const char* const COMMANDS =
    "\n"
    "Commands (words apart by single blanks; n is a unit number from 1; case matters;\n"
    "a keyword may be cut short when a blank follows: E 1 is EVENT 1, S is SETS):\n"
    "  GV                          the server's version\n"
    "  DISP n TEXT                 show TEXT on main display n\n"
    "  FPRN n COMMAND              send COMMAND to ticket printer n, answer its answer (FPRN 1 GS)\n"
    "  EVENT ON e                  send event e (1-7) to the clients from now on\n"
    "  EVENT OFF e                 no longer send event e\n"
    "  EVENT SEND e n TEXT         raise event e (0-7) for unit n with TEXT\n"
    "  EXE QUIT                    clear the displays and stop the server\n"
    "  EXE RESET                   reset the server's modules\n"
    "  EXE RESTART                 close and open the server's modules again\n"
    "  EXE SET_DATE dd/mm yyyy     set the date of the clock\n"
    "  EXE SET_DATE_NO n           set the date of the clock as a day number\n"
    "  EXE SET_TIME hh:mm[:ss]     set the time of the clock\n"
    "  EXE SET_TIME_NO n           set the time of the clock as a time number\n"
    "  EXE DISPTEST n              store a display test number\n"
    "  EXE IDTEST n                store an id test number\n"
    "  SETS SECTION KEY VALUE      write a setting of ZSYS.INI\n"
    "  SETR SECTION KEY VALUE      write it if inside its range; otherwise answer the range\n"
    "  SETG SECTION KEY SIZE       read a setting (at most SIZE - 1 characters)\n"
    "  SEGR SECTION KEY SIZE       read a setting followed by its range\n"
    "  CARD                        reserved (answers Syntax Error)\n";

constexpr int ANSWER_SIZE = 65536;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct Options {
    std::string connection;
    bool has_connection = false;
    bool events = false;
    double wait_seconds = -1; // < 0: until interrupted
    std::vector<std::string> words;
};

struct Library {
    decltype(&NuvraBegin) begin = nullptr;
    decltype(&NuvraEnd) end = nullptr;
    decltype(&NuvraCommandAnswer) command_answer = nullptr;
    decltype(&NuvraConnect) connect = nullptr;
    decltype(&NuvraDisconnect) disconnect = nullptr;
    decltype(&NuvraSetEventHandler) set_event_handler = nullptr;
    decltype(&NuvraErrorShowMsgBox) error_show_msg_box = nullptr;
};

std::mutex output_lock;
std::atomic<bool> interrupted{false};

void on_signal(int) { interrupted.store(true); }

void on_event(int32_t code, const char* text) {
    std::lock_guard<std::mutex> guard(output_lock);
    std::printf("EVENT %d %d %s\n", code >> 8, (code & 0xFF) + 1, text ? text : "");
    std::fflush(stdout);
}

int usage_error(const std::string& text) {
    std::fprintf(stderr, "nvcmd: %s\n%s", text.c_str(), USAGE);
    return EXIT_USAGE;
}

// The server answers no line that is empty or only blanks, so the client would wait for its
// answer time-outs: such a command is not sent.
bool is_blank(const std::string& command) { return command.find_first_not_of(' ') == std::string::npos; }

// Returns 0 to go on, -1 after --help, otherwise the exit status.
int parse(int argc, char** argv, Options* options) {
    enum { OPT_EVENTS = 256, OPT_WAIT };
    static const option LONG_OPTIONS[] = {
        {"help", no_argument, nullptr, 'h'},
        {"events", no_argument, nullptr, OPT_EVENTS},
        {"wait", required_argument, nullptr, OPT_WAIT},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    // "+": the options end at the first command word, so a command may hold words such as "-5".
    for (int c; (c = getopt_long(argc, argv, "+:hc:", LONG_OPTIONS, nullptr)) != -1;) {
        switch (c) {
        case 'h':
            std::fputs(USAGE, stdout);
            std::fputs(COMMANDS, stdout);
            return -1;
        case 'c':
            options->connection = optarg;
            options->has_connection = true;
            break;
        case OPT_EVENTS:
            options->events = true;
            break;
        case OPT_WAIT: {
            char* end = nullptr;
            options->wait_seconds = std::strtod(optarg, &end);
            if (end == optarg || *end != '\0' || !(options->wait_seconds >= 0))
                return usage_error("--wait needs a number of seconds");
            break;
        }
        case ':':
            return usage_error(std::string(argv[optind - 1]) + " needs a value");
        default:
            // A short option inside a group leaves optind where it was.
            return usage_error("unknown option " + (optopt > 0 && optopt < 256 ? std::string("-") + char(optopt)
                                                                                : std::string(argv[optind - 1])));
        }
    }
    for (int i = optind; i < argc; ++i)
        options->words.emplace_back(argv[i]);
    return 0;
}

template <class F> bool bind(void* handle, const char* name, F* function) {
    *function = reinterpret_cast<F>(dlsym(handle, name));
    if (!*function)
        std::fprintf(stderr, "nvcmd: libnvapi32.so has no %s\n", name);
    return *function != nullptr;
}

bool load(Library* library) {
    void* handle = dlopen("libnvapi32.so", RTLD_NOW);
    if (!handle) {
        std::fprintf(stderr, "nvcmd: %s\n", dlerror());
        return false;
    }
    return bind(handle, "NuvraBegin", &library->begin) && bind(handle, "NuvraEnd", &library->end) &&
           bind(handle, "NuvraCommandAnswer", &library->command_answer) &&
           bind(handle, "NuvraConnect", &library->connect) && bind(handle, "NuvraDisconnect", &library->disconnect) &&
           bind(handle, "NuvraSetEventHandler", &library->set_event_handler) &&
           bind(handle, "NuvraErrorShowMsgBox", &library->error_show_msg_box);
}

// What the library reports while a call runs. Its message boxes (switched on, and written to
// standard error as "Nuvra API: text" without a desktop) are caught in a memory file, so that
// nvcmd says each failure once, with the command it belongs to.
class Reports {
public:
    Reports() : fd_(memfd_create("nvcmd-reports", MFD_CLOEXEC)), stderr_(dup(STDERR_FILENO)) {
        // A sanitizer's report must not end up in the memory file of a process it then ends.
        if (__sanitizer_set_report_fd && stderr_ >= 0)
            __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(stderr_)));
    }
    ~Reports() {
        if (fd_ >= 0)
            close(fd_);
    }
    Reports(const Reports&) = delete;
    Reports& operator=(const Reports&) = delete;

    // Runs the call with standard error going to the memory file; returns the reports, "; "
    // between them. Without the file the reports go to standard error as they come.
    template <class Call> std::string during(Call&& call) {
        if (fd_ < 0 || stderr_ < 0 || ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) {
            call();
            return "";
        }
        std::fflush(stderr);
        dup2(fd_, STDERR_FILENO);
        call();
        std::fflush(stderr);
        dup2(stderr_, STDERR_FILENO);

        std::string written;
        char buffer[4096];
        lseek(fd_, 0, SEEK_SET);
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;)
            written.append(buffer, static_cast<std::size_t>(n));
        std::string text;
        for (std::size_t start = 0; start < written.size();) {
            std::size_t end = std::min(written.find('\n', start), written.size());
            std::string line = written.substr(start, end - start);
            if (line.rfind(BOX_PREFIX, 0) == 0)
                line.erase(0, std::strlen(BOX_PREFIX));
            text += (text.empty() ? "" : "; ") + line;
            start = end + 1;
        }
        return text;
    }

private:
    static constexpr const char* BOX_PREFIX = "Nuvra API: ";
    int fd_;
    int stderr_; // the real standard error, kept open for the sanitizers too
};

void say_failure(const std::string& what, const std::string& reports) {
    std::lock_guard<std::mutex> guard(output_lock);
    std::fprintf(stderr, "nvcmd: %s%s%s\n", what.c_str(), reports.empty() ? "" : ": ", reports.c_str());
}

// NuvraConnect answers 1 even when the transport could not be built, and the next call would then
// build one from [SETUP] CONNECTION of the settings file: another server, perhaps. A report during
// the call is the only sign of that failure.
bool connect(const Library& library, Reports& reports, const std::string& connection) {
    std::string reported = reports.during([&] { library.connect(connection.c_str()); });
    if (!reported.empty())
        say_failure("no connection \"" + connection + "\"", reported);
    return reported.empty();
}

// One command in a session of its own unless one is open: a connection that fails is met by the
// opening, and the command is then not tried (it would meet the same failure again).
bool send(const Library& library, Reports& reports, bool session_open, const std::string& command,
          std::vector<char>& answer) {
    int16_t ok = 0;
    std::string reported = reports.during([&] {
        if (!session_open && !library.begin())
            return;
        ok = library.command_answer(command.c_str(), static_cast<int32_t>(command.size() + 1), answer.data(),
                                    static_cast<int32_t>(answer.size()));
        if (!session_open)
            library.end();
    });
    if (ok) {
        std::lock_guard<std::mutex> guard(output_lock);
        std::printf("%s\n", answer.data());
        std::fflush(stdout);
    }
    if (!ok)
        say_failure("no answer to \"" + command + "\"", reported);
    else if (!reported.empty())
        say_failure("after \"" + command + "\"", reported);
    return ok != 0;
}

void wait_for_events(double seconds) {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (!interrupted.load() && (seconds < 0 || std::chrono::steady_clock::now() < end))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (int status = parse(argc, argv, &options); status != 0)
        return status < 0 ? 0 : status;
    std::string command;
    for (const std::string& w : options.words)
        command += (command.empty() ? "" : " ") + w;
    if (!options.words.empty() && is_blank(command))
        return usage_error("the command is empty (the server answers no blank line)");

    // A console tool: the library's message boxes come out on standard error.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");

    Library library;
    if (!load(&library))
        return EXIT_FAILED;
    library.error_show_msg_box(1);
    Reports reports;
    if (options.has_connection && !connect(library, reports, options.connection)) {
        library.disconnect();
        return EXIT_FAILED;
    }

    // With --events a session stays open from the start, so that the transport and its event
    // listener run before the first command.
    bool session_open = false;
    if (options.events) {
        library.set_event_handler(on_event);
        std::string reported = reports.during([&] { session_open = library.begin() != 0; });
        if (!session_open) {
            say_failure("no session with the server", reported);
            library.disconnect();
            return EXIT_FAILED;
        }
    }
    bool all_answered = true;
    std::vector<char> answer(ANSWER_SIZE);
    if (!options.words.empty()) {
        all_answered = send(library, reports, session_open, command, answer);
        if (options.events)
            wait_for_events(options.wait_seconds);
    } else {
        bool prompt = isatty(STDIN_FILENO) != 0;
        std::string line;
        for (;;) {
            if (prompt) {
                std::lock_guard<std::mutex> guard(output_lock);
                std::fputs("> ", stdout);
                std::fflush(stdout);
            }
            if (!std::getline(std::cin, line))
                break;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (is_blank(line))
                continue;
            all_answered = send(library, reports, session_open, line, answer) && all_answered;
        }
        if (options.events && options.wait_seconds > 0)
            wait_for_events(options.wait_seconds);
    }
    if (session_open)
        library.end();
    library.disconnect();
    return all_answered ? 0 : EXIT_FAILED;
}
