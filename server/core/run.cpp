#include "server/core/run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/clock.h"
#include "server/core/errorsys.h"
#include "server/core/inisys.h"
#include "server/core/version.h"

bool modules_running = false;
platform::WaitedMutex server_mutex;
platform::WindowHandle server_window = 0;

namespace {

const char* const SOURCE = "_source\\run";
constexpr int LINE_LOG_ON = 128;
constexpr int LINE_LOG_OFF = 148;
constexpr int LINE_MUTEX_TIMEOUT = 226;
constexpr int TRACE_TEXT_MAX = 1000;
constexpr int EVENT_TEXT_MAX = 499;
// A yield between two modules polls the loop's descriptors only when they were last polled this
// long ago: the yields of a cycle with nothing to serve follow each other within microseconds,
// and a system call for each would cost more than serving a socket notice. A yield after a served
// unit always looks.
constexpr int YIELD_DESCRIPTOR_CHECK_US = 50;
constexpr int HAND_OVER_MAX_MS = 5;

void nothing() {}
RunDue run_nothing() { return RUN_ON_MESSAGE; }
bool may_wait() { return true; }
int direct_not_done(const char*, char*, int) { return 0; }
void event_dropped(int, int, const char*) {}

ServerTable table = {
    {{"io", nothing, run_nothing, nothing, nothing},
     {"host", nothing, run_nothing, nothing, nothing},
     {"clock", nothing, run_nothing, nothing, nothing},
     {"protocol", nothing, run_nothing, nothing, nothing},
     {"display", nothing, run_nothing, nothing, nothing},
     {"printer", nothing, run_nothing, nothing, nothing},
     {"card", nothing, run_nothing, nothing, nothing}},
    {nothing, nothing, may_wait, direct_not_done, event_dropped, nothing},
};

platform::EventLoop* loop = nullptr;
// The same loop for other threads' wake-ups.
std::atomic<platform::EventLoop*> wake_target{nullptr};

std::atomic<bool> quit_request{false};
std::atomic<bool> reset_request{false};
std::atomic<bool> restart_request{false};
int whole_cycles = 0;

// Main thread only: whether the loop's own hold on server_mutex is taken.
bool main_owns = false;
std::atomic<int> mutex_timeout_ms{SERVER_MUTEX_TIMEOUT_MS};
std::atomic<int> mutex_timeouts{0};

// Main thread only: a yield from inside a run step follows a served unit.
bool in_run_step = false;

std::mutex event_windows_lock;
platform::WindowHandle event_windows[EVENT_WINDOW_SLOTS];

std::atomic<int> save_log{0};

void release_main() {
    if (!main_owns)
        return;
    main_owns = false;
    server_mutex.unlock();
}

// A thread blocked on the mutex is woken by its release but would find it taken back at once:
// the main thread lets it run first, for a bounded time.
void hand_over() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(HAND_OVER_MAX_MS);
    while (server_mutex.waited_for() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

// Module work never runs without the mutex: another thread that keeps it past the time-out is
// waited for again, and the time-outs are reported once it is free (the error system is not
// ours to touch while that thread may be using it).
void retake_main() {
    if (main_owns)
        return;
    if (server_mutex.try_lock()) { // the usual case, without reading the clock for a deadline
        main_owns = true;
        return;
    }
    int ms = mutex_timeout_ms.load();
    int timeouts = 0;
    while (!server_mutex.try_lock_for(std::chrono::milliseconds(ms))) {
        ++timeouts;
        ++mutex_timeouts;
        std::fprintf(stderr, "orvsrv32: server_mutex still taken by another thread after %d ms; waiting\n",
                     ms * timeouts);
    }
    main_owns = true;
    if (timeouts > 0) error_report(SOURCE, LINE_MUTEX_TIMEOUT, ErrorId::mutex_time_out, ms, timeouts);
}

// A server stopped on error while opening serves no host: besides the error log, standard error
// is the only place that shows it.
void say_stopped() {
    std::fprintf(stderr, "orvsrv32: opening stopped on error %d; the modules stay stopped until a RESTART\n",
                 error_pending());
    for (int i = 0; i < error_recorded_count(); ++i)
        std::fprintf(stderr, "orvsrv32: %4d %s\n", error_recorded_number(i), error_recorded_text(i));
    std::fprintf(stderr, "orvsrv32: error log: %s\n", error_log_name());
    std::fflush(stderr);
}

void finish_opening() {
    if (error_pending()) {
        say_stopped();
        error_flush();
        modules_running = false;
    } else {
        modules_running = true;
    }
}

RunDue run_module(ServerModuleId id) {
    in_run_step = true;
    RunDue due = table.modules[id].run();
    in_run_step = false;
    return due;
}

// The idle hook's answer for a step due at `due`.
int wait_until(RunDue due) {
    if (due == RUN_ON_MESSAGE)
        return platform::WAIT_FOREVER;
    std::int64_t left = due - platform::monotonic_ms();
    if (left <= 0)
        return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

std::int64_t direct_command(const platform::Message& message, bool word_in_wparam, std::string* reply) {
    platform::CommandRecord record;
    if (!platform::decode_command_record(message.payload, &record))
        return 0;
    if (word_in_wparam)
        record.second_word = static_cast<std::uint32_t>(message.wparam);
    std::uint32_t size = record.answer_size < DIRECT_ANSWER_MAX ? record.answer_size : DIRECT_ANSWER_MAX;
    std::string answer(size, '\0');
    std::unique_lock lock(server_mutex, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(mutex_timeout_ms.load())))
        return 0;
    int done = table.hooks.host_direct_command(record.command.c_str(), answer.data(), static_cast<int>(size));
    lock.unlock();
    if (reply && done) {
        std::size_t end = answer.find('\0');
        reply->assign(answer, 0, end == std::string::npos ? size : end + 1);
    }
    return done ? 1 : 0;
}

} // namespace

void server_set_table(const ServerTable& installed) {
    table = installed;
    for (ServerModule& m : table.modules) {
        for (ModuleOp* op : {&m.open, &m.close, &m.reset})
            if (!*op)
                *op = nothing;
        if (!m.run)
            m.run = run_nothing;
    }
    ServerHooks& h = table.hooks;
    if (!h.display_clear_all)
        h.display_clear_all = nothing;
    if (!h.host_event_deliver)
        h.host_event_deliver = nothing;
    if (!h.host_event_waiting)
        h.host_event_waiting = may_wait;
    if (!h.host_direct_command)
        h.host_direct_command = direct_not_done;
    if (!h.host_event_raise)
        h.host_event_raise = event_dropped;
    if (!h.host_tick)
        h.host_tick = nothing;
}

void server_event_raise(int event, int unit, const char* text) { table.hooks.host_event_raise(event, unit, text); }
void server_host_tick() { table.hooks.host_tick(); }

void server_quit() {
    table.hooks.display_clear_all();
    quit_request = true;
}
void server_reset() { reset_request = true; }
void server_restart() { restart_request = true; }

ServerRequests server_requests() { return ServerRequests{quit_request, reset_request, restart_request}; }

void server_attach_loop(platform::EventLoop* attached) {
    loop = attached;
    wake_target = attached;
}

void server_wake() {
    if (platform::EventLoop* target = wake_target.load())
        target->wake();
}
platform::EventLoop* server_loop() { return loop; }

void server_set_mutex_timeout_ms(int ms) { mutex_timeout_ms = ms > 0 ? ms : 1; }
int server_mutex_timeout_ms() { return mutex_timeout_ms; }
int server_mutex_timeout_count() { return mutex_timeouts; }

int server_whole_cycles() { return whole_cycles; }

void server_open_all() {
    error_set_step("", 0); // a failure of the error log's own opening belongs to no module
    error_open();
    table.modules[MODULE_IO].open();
    table.modules[MODULE_HOST].open();
    error_set_step("", 0);
    error_message(SOURCE, LINE_LOG_ON, ErrorId::log_on);
    table.modules[MODULE_CLOCK].open();
    table.modules[MODULE_PROTOCOL].open();
    table.modules[MODULE_DISPLAY].open();
    table.modules[MODULE_PRINTER].open();
    table.modules[MODULE_CARD].open();
}

void server_close_all() {
    if (error_pending())
        error_flush();
    table.modules[MODULE_PRINTER].close();
    table.modules[MODULE_DISPLAY].close();
    table.modules[MODULE_CARD].close();
    table.modules[MODULE_CLOCK].close();
    if (error_pending())
        error_flush();
    error_set_step("", 0);
    error_message(SOURCE, LINE_LOG_OFF, ErrorId::log_off);
    table.modules[MODULE_HOST].close();
    table.modules[MODULE_IO].close();
    ini_close();
    error_close();
}

void server_reset_all() {
    table.hooks.display_clear_all();
    table.modules[MODULE_CLOCK].reset();
    table.modules[MODULE_CARD].reset();
    table.modules[MODULE_DISPLAY].reset();
    table.modules[MODULE_PRINTER].reset();
    table.modules[MODULE_PROTOCOL].reset();
}

RunDue server_run_cycle() {
    static const ServerModuleId order[] = {MODULE_DISPLAY, MODULE_PRINTER, MODULE_CARD, MODULE_CLOCK,
                                           MODULE_HOST};
    RunDue due = RUN_ON_MESSAGE;
    bool whole = true;
    for (ServerModuleId id : order) {
        due = std::min(due, run_module(id));
        if (error_pending())
            error_flush();
        if (server_yield()) {
            due = RUN_NOW; // the next cycle starts again with the main displays
            whole = false;
            break;
        }
    }
    if (whole)
        ++whole_cycles;
    if (reset_request.exchange(false))
        server_reset_all();
    return due;
}

bool server_yield() {
    const bool after_unit = in_run_step;
    // Events are handed over without the mutex: a host's delivery may wait on its peer, and a
    // thread serving that peer may need the mutex meanwhile.
    const bool wanted = server_mutex.waited_for();
    if (wanted || table.hooks.host_event_waiting()) {
        release_main();
        table.hooks.host_event_deliver();
        if (wanted)
            hand_over();
        retake_main();
    }
    if (!loop)
        return false;
    return after_unit ? loop->message_waiting() : loop->message_waiting(YIELD_DESCRIPTOR_CHECK_US);
}

void server_window_setup(platform::WindowHandle window) {
    server_window = window;
    retake_main();
    server_open_all();
    finish_opening();
}

int server_idle() {
    RunDue due;
    if (modules_running) {
        if (error_pending())
            error_flush();
        due = server_run_cycle();
        if (error_pending())
            error_flush();
        error_next_cycle();
    } else {
        // Stopped on error: no cycles, but the clock's once-a-second work goes on, so settings
        // added while opening reach the file within seconds instead of waiting in the cache,
        // where a RESTART would write them over a file the user has fixed meanwhile.
        if (error_pending())
            error_flush();
        due = run_module(MODULE_CLOCK);
        if (error_pending())
            error_flush();
    }
    bool waiting = server_yield();
    if (!waiting && restart_request.exchange(false)) {
        server_close_all();
        server_open_all();
        finish_opening();
        due = RUN_NOW;
    }
    if (quit_request.exchange(false) && loop)
        loop->post_quit(1);
    return waiting ? 0 : wait_until(due);
}

void server_shutdown() {
    retake_main();
    table.hooks.display_clear_all();
    server_close_all();
    modules_running = false;
    release_main();
}

void server_sleep_begin() { release_main(); }
void server_sleep_end() { retake_main(); }

std::int64_t server_window_procedure(const platform::Message& message, std::string* reply) {
    switch (message.msg) {
    case platform::WM_QUERYOPEN:
        return 0; // the window is never restored from its minimised state
    case platform::WM_SYSCOMMAND:
        if ((message.wparam & 0xFFF0) == SYSCOMMAND_ABOUT) {
            std::printf("%s\n\n%s", ABOUT_CAPTION, server_about_text().c_str());
            std::fflush(stdout);
        }
        return 0;
    case platform::WM_CLOSE:
        if (loop)
            loop->post_quit(0);
        return 0;
    case MSG_EVENT_WINDOW:
        return event_window_register(static_cast<platform::WindowHandle>(message.lparam), message.wparam != 0);
    case MSG_DIRECT_COMMAND:
        if (message.wparam != 0)
            return 0;
        return direct_command(message, false, reply);
    case MSG_DIRECT_COMMAND_WORD:
        return direct_command(message, true, reply);
    default:
        return 0;
    }
}

int event_window_register(platform::WindowHandle window, int on) {
    // 0 ends the list: it is never a window.
    if (window == 0)
        return 0;
    std::lock_guard<std::mutex> guard(event_windows_lock);
    constexpr int last = EVENT_WINDOW_SLOTS - 1; // always 0
    if (on) {
        for (int i = 0; i < last; ++i) {
            if (event_windows[i] == window)
                return 0;
            if (event_windows[i] == 0) {
                event_windows[i] = window;
                return 1;
            }
        }
        return 0;
    }
    for (int i = 0; i < last && event_windows[i] != 0; ++i) {
        if (event_windows[i] != window)
            continue;
        for (int j = i; j < last; ++j)
            event_windows[j] = event_windows[j + 1];
        return 1;
    }
    return 0;
}

int event_window_count() {
    std::lock_guard<std::mutex> guard(event_windows_lock);
    int n = 0;
    while (event_windows[n] != 0)
        ++n;
    return n;
}

void event_window_post(int event, int unit, const char* text) {
    platform::WindowHandle targets[EVENT_WINDOW_SLOTS];
    {
        std::lock_guard<std::mutex> guard(event_windows_lock);
        std::memcpy(targets, event_windows, sizeof targets);
    }
    auto wparam = static_cast<std::uint16_t>((static_cast<unsigned>(event) << 8) | static_cast<unsigned>(unit));
    std::string_view body(text ? text : "", text ? strnlen(text, EVENT_TEXT_MAX) : 0);
    for (int i = 0; i < EVENT_WINDOW_SLOTS && targets[i] != 0; ++i)
        platform::post_message(targets[i], MSG_EVENT, wparam, 0, body);
}

void server_set_trace(int on) { save_log = on; }

void server_trace(const char* format, ...) {
    if (save_log.load() != 1)
        return;
    char text[TRACE_TEXT_MAX];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    platform::LocalTime t = platform::local_time();
    std::FILE* log = std::fopen("orviksrv.log", "ab");
    if (!log)
        return;
    std::fprintf(log, "%d-%02d-%02d %02d:%02d:%02d.%03d\t%s\r\n", t.year, t.month, t.day, t.hour, t.minute,
                 t.second, t.millisecond, text);
    std::fclose(log);
}

std::string server_about_text() {
    std::string text = "Orvik System Server 32-bit\n";
    text += "Queue-ticket printer system server by Brantel\n";
    text += "Copyright 1996-2004 Brantel\n";
    text += server_version();
    text += "\n";
    return text;
}
