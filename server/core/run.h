// The server's main loop: the module lifecycle (open, run cycles, reset, close), the quit, reset
// and restart requests, `server_mutex`, the event window list, the main window's messages and the
// trace log "orviksrv.log".
//
// All module work runs on the main thread, which owns `server_mutex` except inside
// server_yield() and while the loop sleeps. Modules plug in through a ServerTable; this part of
// the server knows none of them by name.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/event_loop.h"
#include "platform/waited_mutex.h"
#include "platform/window_endpoint.h"

constexpr const char* SERVER_TITLE = "Orvik System Server";
constexpr const char* ABOUT_CAPTION = "About NuvraSys";
constexpr int SERVER_MUTEX_TIMEOUT_MS = 20000;

// Messages of the main window:
//   +0 wParam 0 = unregister, else register; lParam the window
//   +1 wParam must be 0; payload a command record; +4 the same, wParam replaces its second word
//   +5 to event windows: wParam (event << 8) | unit, payload the text
constexpr std::uint32_t MSG_EVENT_WINDOW = platform::WM_USER + 0;
constexpr std::uint32_t MSG_DIRECT_COMMAND = platform::WM_USER + 1;
constexpr std::uint32_t MSG_DIRECT_COMMAND_WORD = platform::WM_USER + 4;
constexpr std::uint32_t MSG_EVENT = platform::WM_USER + 5;
constexpr std::uint64_t SYSCOMMAND_ABOUT = 256;

// 19 windows and the terminating zero.
constexpr int EVENT_WINDOW_SLOTS = 20;
// Largest answer buffer a direct command may ask for.
constexpr std::uint32_t DIRECT_ANSWER_MAX = platform::WINDOW_PAYLOAD_MAX;

// When a module's run step next needs to run, on platform::monotonic_ms(): a time, RUN_NOW (any
// time not after now), or RUN_ON_MESSAGE (nothing until a window message, a watched descriptor,
// a timer or a signal wakes the loop). The loop sleeps until the earliest time its modules name.
// Work of the clock's once-a-second list (the settings save, host ticks) needs no time of its
// own: the clock's step is due at every new second.
using RunDue = std::int64_t;
constexpr RunDue RUN_NOW = 0;
constexpr RunDue RUN_ON_MESSAGE = INT64_MAX;

// The module contract. Every operation returns at once while an error is pending, except close;
// a run step that did nothing for that reason is due again at once.
using ModuleOp = void (*)();
using RunOp = RunDue (*)();
struct ServerModule {
    const char* name;
    ModuleOp open;
    RunOp run;      // serves units one by one from a cursor kept between calls
    ModuleOp close; // runs even while an error is pending
    ModuleOp reset; // the reaction to RESET
};

// Slots in the order the modules are opened (after the error log).
enum ServerModuleId {
    MODULE_IO,       // link port
    MODULE_HOST,     // host manager
    MODULE_CLOCK,
    MODULE_PROTOCOL, // link protocol
    MODULE_DISPLAY,  // main displays
    MODULE_PRINTER,  // ticket printers
    MODULE_CARD,     // card readers
    MODULE_COUNT
};

// Returns 1 when served, 0 otherwise.
using DirectCommandOp = int (*)(const char* command, char* answer, int answer_size);
// An event of a device module for the hosts (event number, 0-based unit, text).
using EventRaiseOp = void (*)(int event, int unit, const char* text);
using WaitingOp = bool (*)();

struct ServerHooks {
    ModuleOp display_clear_all;          // blanks every main display
    ModuleOp host_event_deliver;         // hands queued host events to the hosts, inside each yield
    WaitingOp host_event_waiting;        // whether events wait for host_event_deliver
    DirectCommandOp host_direct_command; // WM_USER+1 and WM_USER+4
    EventRaiseOp host_event_raise;       // the device modules' events
    ModuleOp host_tick;                  // the hosts' once-a-second work
};

struct ServerTable {
    ServerModule modules[MODULE_COUNT];
    ServerHooks hooks;
};

// The table of the modules built into the server program (server/modules.cpp).
extern const ServerTable server_module_table;

// Installs a table (copied); null entries do nothing (a null run step is due on a message only),
// a null direct command answers 0, a null host_event_waiting answers that events may wait.
void server_set_table(const ServerTable& table);

// The device modules reach the hosts through these, which call the installed table's hooks.
void server_event_raise(int event, int unit, const char* text);
void server_host_tick();

// Server state.
extern bool modules_running;
extern platform::WaitedMutex server_mutex;
extern platform::WindowHandle server_window;

// Requests, set by the host command language and acted on by the loop.
void server_quit();    // blanks the displays now; the loop ends at its next idle call
void server_reset();   // carried out at the end of the next run cycle
void server_restart(); // close and open all at the next idle call that finds no message waiting
struct ServerRequests {
    bool quit;
    bool reset;
    bool restart;
};
ServerRequests server_requests();

// Lifecycle, in the order the program calls them.
void server_attach_loop(platform::EventLoop* loop); // the loop whose messages cut cycles short
// The attached loop (null before): transports post their socket notices to it.
platform::EventLoop* server_loop();
// Any thread: the loop runs its idle action (a cycle) now instead of sleeping on; for work that
// another thread found for a module (a serial host's reader thread). Nothing without a loop.
void server_wake();
void server_window_setup(platform::WindowHandle window); // takes server_mutex, opens all modules
// The loop's idle hook: one cycle (or, stopped on error, the clock's step), then how long the loop
// may wait: 0 = call again at once, platform::WAIT_FOREVER, or the ms until the earliest due step.
int server_idle();
void server_shutdown(); // blanks the displays, closes all modules, releases server_mutex
// For the loop's wait hooks: server_mutex is free while the main thread sleeps.
void server_sleep_begin();
void server_sleep_end();

void server_open_all();
void server_close_all();
void server_reset_all();
// Runs the modules once in cycle order; returns the earliest time one of them is due again
// (RUN_NOW when a waiting message cut the cycle short).
RunDue server_run_cycle();
// Cycles that ran every module (the host manager, whose first run opens its transports' sockets,
// among them) since start.
int server_whole_cycles();

// Called by run steps after each unit served. Releases server_mutex, delivers queued host events,
// takes the mutex back and answers whether a window message waits (the caller then stops its
// step without advancing). With no event queued and no thread waiting for the mutex, the mutex
// stays taken. Never returns without the mutex: a time-out is reported
// (ErrorId::mutex_time_out) once the mutex is back.
bool server_yield();
// The time-out of every wait for server_mutex (20000 ms unless a test shortens it).
void server_set_mutex_timeout_ms(int ms);
int server_mutex_timeout_ms();
// How many times the main thread's wait for server_mutex has timed out since start.
int server_mutex_timeout_count();

// The main window's message table. `reply` receives the answer of WM_USER+1 and WM_USER+4.
std::int64_t server_window_procedure(const platform::Message& message, std::string* reply);

// The event window list (WM_USER+0); returns 1 done, 0 not done.
int event_window_register(platform::WindowHandle window, int on);
// WM_USER+5 to every window in the list: wParam (event << 8) | unit, the text as payload.
void event_window_post(int event, int unit, const char* text);
int event_window_count();

// Appends a line to "orviksrv.log" when the trace is switched on (HOST SAVE_LOG = 1).
void server_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void server_set_trace(int save_log);

// The About box text: title line, maker lines, the version (two lines) and an empty last line.
std::string server_about_text();
