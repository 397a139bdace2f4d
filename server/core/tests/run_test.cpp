/*
 * Tests the server's main loop in two ways: in-process against a table of fake modules, and by
 * starting the built server program in a scratch folder. Each fake operation appends
 * "<module>.<operation>" to the shared calls list, so a test asserts the exact order of opens, run
 * steps, closes and resets. Globals such as failing_open, extra_open, extra_run, run_due and
 * on_deliver steer the fakes, and the MainLoop fixture sets them all back before each test. The
 * ServerProgram fixture starts the program with its own data folder and window namespace, waits on
 * files it writes, and stops it with SIGTERM or a window message.
 */
#include "server/core/run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "platform/child_process.h"
#include "platform/clock.h"
#include "server/core/errorsys.h"
#include "server/core/inisys.h"
#include "server/core/tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Fake modules: each operation records "<module>.<operation>" and behaves as a real module does
// towards the pending error (open, run and reset do nothing while one is pending; close always runs).
std::vector<std::string> calls;
// MODULE_COUNT matches no module, so it means no open fails; a test sets a module id here to make
// that module's open raise error 520.
ServerModuleId failing_open = MODULE_COUNT; // this module's open raises an error
// Optional per-module hooks run inside a fake open or run step, after the call is recorded; tests
// use them to post messages, read settings or take snapshots at an exact point.
void (*extra_open[MODULE_COUNT])() = {};
void (*extra_run[MODULE_COUNT])() = {};
// Due time each fake run step returns: RUN_NOW, RUN_ON_MESSAGE or an absolute time on the
// monotonic clock; SetUp sets all of them to RUN_ON_MESSAGE.
RunDue run_due[MODULE_COUNT] = {}; // what each fake run step answers
// Called from the fake delivery hook, so a test can act while a yield has handed the mutex over;
// it is a plain function pointer, so lambdas given to it cannot capture.
void (*on_deliver)() = nullptr;
int delivered = 0;

const char* const NAMES[MODULE_COUNT] = {"io", "host", "clock", "protocol", "display", "printer", "card"};

// Does nothing while an error is pending; otherwise it records the open, runs the extra hook, then
// raises error 520 when this module is the chosen failing one, so the calls list shows the failing
// module's open as its last entry.
template <ServerModuleId Id> void fake_open() {
    if (error_pending())
        return;
    calls.push_back(std::string(NAMES[Id]) + ".open");
    if (extra_open[Id])
        extra_open[Id]();
    if (failing_open == Id)
        error_report("_SOURCE\\test_a", 10, 520, "Open Io/COM: port '%d'", 1);
}
template <ServerModuleId Id> RunDue fake_run() {
    // While an error is pending the step is not recorded and answers RUN_NOW rather than its
    // run_due entry.
    if (error_pending())
        return RUN_NOW;
    calls.push_back(std::string(NAMES[Id]) + ".run");
    if (extra_run[Id])
        extra_run[Id]();
    return run_due[Id];
}
template <ServerModuleId Id> void fake_close() { calls.push_back(std::string(NAMES[Id]) + ".close"); }
// Records the reset only while no error is pending; close, by contrast, is recorded
// unconditionally.
template <ServerModuleId Id> void fake_reset() {
    if (!error_pending())
        calls.push_back(std::string(NAMES[Id]) + ".reset");
}
void fake_clear_all() { calls.push_back("display.clear_all"); }
void fake_deliver() {
    ++delivered;
    if (on_deliver)
        on_deliver();
}

std::string direct_seen;
const char* direct_answer = "Y";
// Stores the command and copies the answer with its terminating zero, cut to size bytes; with
// "ABCDEF" and size 3 only "ABC" is copied, with no zero, and the result is 1 either way.
int fake_direct(const char* command, char* answer, int size) {
    direct_seen = command;
    int length = static_cast<int>(std::strlen(direct_answer)) + 1;
    std::memcpy(answer, direct_answer, static_cast<std::size_t>(std::min(length, size)));
    return 1;
}

// Builds one module entry from the fake functions instantiated for Id, so each module records
// under its own name from NAMES.
template <ServerModuleId Id> ServerModule fake(const char* name) {
    return ServerModule{name, fake_open<Id>, fake_run<Id>, fake_close<Id>, fake_reset<Id>};
}

// Module entries follow the ServerModuleId order; the waiting, event-raise and tick hooks are left
// null, and the tests that need them install them on a copy of this table.
ServerTable fake_table() {
    return ServerTable{{fake<MODULE_IO>("io"), fake<MODULE_HOST>("host"), fake<MODULE_CLOCK>("clock"),
                        fake<MODULE_PROTOCOL>("protocol"), fake<MODULE_DISPLAY>("display"),
                        fake<MODULE_PRINTER>("printer"), fake<MODULE_CARD>("card")},
                       {.display_clear_all = fake_clear_all,
                        .host_event_deliver = fake_deliver,
                        .host_event_waiting = nullptr,
                        .host_direct_command = fake_direct,
                        .host_event_raise = nullptr,
                        .host_tick = nullptr}};
}

// Returns, in order, the calls that end with suffix and are longer than it, such as every ".run"
// entry.
std::vector<std::string> calls_of(const std::string& suffix) {
    std::vector<std::string> out;
    for (const std::string& c : calls)
        if (c.size() > suffix.size() && c.compare(c.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(c);
    return out;
}

class MainLoop : public ::testing::Test {
protected:
    // Every piece of shared state is reset here, because the fakes and the server keep globals
    // that would otherwise carry over from one test to the next.
    void SetUp() override {
        test_support::use_fixed_clock();
        test_support::reset_server_state();
        calls.clear();
        failing_open = MODULE_COUNT;
        for (auto& f : extra_open)
            f = nullptr;
        for (auto& f : extra_run)
            f = nullptr;
        for (RunDue& due : run_due)
            due = RUN_ON_MESSAGE;
        on_deliver = nullptr;
        delivered = 0;
        server_set_table(fake_table());
        server_set_mutex_timeout_ms(SERVER_MUTEX_TIMEOUT_MS);
    }
    void TearDown() override {
        // The server is shut down before the loop is detached and the table emptied, and the real
        // clocks are restored so later tests see system time.
        server_shutdown();
        server_attach_loop(nullptr);
        test_support::reset_server_state();
        test_support::use_system_clock();
        platform::set_monotonic_source(nullptr);
        server_set_table(ServerTable{});
    }
    // Runs the loop's idle action n times, as the loop does while nothing arrives.
    void idle(int n = 1) {
        for (int i = 0; i < n; ++i)
            server_idle();
    }

    test_support::ScratchDir dir;
};

// The number of times message 271 ("Log on") or 272 ("Log off") has been raised so far.
void record_log_messages() {
    // Snapshots how often messages 271 and 272 have been raised, so its place in the calls list
    // shows when log on or log off happened relative to the opens.
    calls.push_back("log on " + std::to_string(error_count(271)) + ", log off " + std::to_string(error_count(272)));
}

TEST_F(MainLoop, OpensInOrderWithLogOnBetweenHostAndClock) {
    extra_open[MODULE_HOST] = record_log_messages;
    extra_open[MODULE_CLOCK] = record_log_messages;
    // Opening must raise log on after host.open and before clock.open, which the two snapshots
    // prove: 0 after host opens, 1 after clock opens.
    server_window_setup(0);
    EXPECT_TRUE(modules_running);
    EXPECT_EQ(calls, (std::vector<std::string>{"io.open", "host.open", "log on 0, log off 0", "clock.open",
                                               "log on 1, log off 0", "protocol.open", "display.open",
                                               "printer.open", "card.open"}));
    std::string log = read_file("LOG/ERROR.LOG");
    EXPECT_NE(log.find("   271:0000000001("), std::string::npos) << log;
    EXPECT_NE(log.find(") <_source\\run:128> Message: Log on\r\n"), std::string::npos) << log;
}

// Opening that stops on error says so on standard error, with the recorded texts.
TEST_F(MainLoop, StoppedOpeningIsSaidOnStandardError) {
    // The host's open raises error 520, so opening stops there and the error text, the number and
    // the log file's path are written to standard error.
    failing_open = MODULE_HOST;
    ::testing::internal::CaptureStderr();
    server_window_setup(0);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(modules_running);
    EXPECT_NE(said.find("opening stopped on error 520"), std::string::npos) << said;
    EXPECT_NE(said.find(" 520 <_SOURCE\\test_a:10> \"Open Io/COM: port '1'\""), std::string::npos) << said;
    EXPECT_NE(said.find("LOG/ERROR.LOG"), std::string::npos) << said;
}

TEST_F(MainLoop, ClosesInOrderWritesLogOffAndTheSettings) {
    // Reading a key with a default while opening adds it to the settings, and the check at the end
    // shows closing writes it to ZSYS.INI, padded and ended with CR LF.
    extra_open[MODULE_IO] = [] {
        char value[40];
        ini_get_string("TEST", "KEY", "value", value, sizeof value, INI_FILE);
    };
    server_window_setup(0);
    calls.clear();
    server_close_all();
    // Closing runs in this fixed order and has no protocol entry, which makes six closes against
    // seven opens.
    EXPECT_EQ(calls, (std::vector<std::string>{"printer.close", "display.close", "card.close", "clock.close",
                                               "host.close", "io.close"}));
    std::string log = read_file("LOG/ERROR.LOG");
    std::size_t on = log.find("Message: Log on");
    std::size_t off = log.find(") <_source\\run:148> Message: Log off\r\n");
    EXPECT_NE(off, std::string::npos) << log;
    EXPECT_LT(on, off);
    EXPECT_NE(read_file("ZSYS.INI").find("KEY              = value\r\n"), std::string::npos);
}

TEST_F(MainLoop, CycleRunsTheModulesInOrderAndResetsAtItsEnd) {
    server_window_setup(0);
    calls.clear();
    server_run_cycle();
    EXPECT_EQ(calls, (std::vector<std::string>{"display.run", "printer.run", "card.run", "clock.run", "host.run"}));
    // Five run steps give five deliveries, one from the yield after each step.
    EXPECT_EQ(delivered, 5); // a yield after each run step

    calls.clear();
    // With a reset requested, the cycle first runs all steps, then clears every display, resets
    // five modules in this order, and clears the reset request.
    server_reset();
    server_run_cycle();
    EXPECT_EQ(calls, (std::vector<std::string>{"display.run", "printer.run", "card.run", "clock.run", "host.run",
                                               "display.clear_all", "clock.reset", "card.reset", "display.reset",
                                               "printer.reset", "protocol.reset"}));
    EXPECT_FALSE(server_requests().reset);
}

platform::EventLoop* test_loop = nullptr;

TEST_F(MainLoop, WaitingMessageCutsTheCycleShortButNotTheReset) {
    platform::EventLoop loop;
    test_loop = &loop;
    server_attach_loop(&loop);
    server_window_setup(0);
    // The printer's run step posts a message, so the cycle stops after it: card, clock and host
    // are skipped, but the pending reset still runs, and the result RUN_NOW asks for another pass
    // at once.
    extra_run[MODULE_PRINTER] = [] { test_loop->post(platform::Message{}); };
    calls.clear();
    server_reset();
    EXPECT_EQ(server_run_cycle(), RUN_NOW) << "the skipped modules run next time";
    EXPECT_EQ(calls, (std::vector<std::string>{"display.run", "printer.run", "display.clear_all", "clock.reset",
                                               "card.reset", "display.reset", "printer.reset", "protocol.reset"}));
}

TEST_F(MainLoop, EveryIdleCallRunsOneCycleAndAdvancesTheCycleCounter) {
    server_window_setup(0);
    int before = error_cycle();
    calls.clear();
    idle(3);
    // Three idle calls times five run steps each gives 15.
    EXPECT_EQ(calls_of(".run").size(), 15u);
    EXPECT_EQ(error_cycle(), before + 3);
}

TEST_F(MainLoop, ValueOutOfRangeAtStartIsCorrectedLoggedAndStopsTheServerUntilRestart) {
    // LEVEL 50 is above the maximum of 10 passed at the protocol's open, so it is corrected, error
    // 111 is logged, and opening stops after protocol.open.
    write_file("ZSYS.INI", "[TEST]\nLEVEL            = 50\n");
    extra_open[MODULE_PROTOCOL] = [] { ini_get_number("TEST", "LEVEL", 5, 1, 10, INI_FILE); };
    // The real clock's per-second list saves the settings file; one idle call stands for a second.
    extra_run[MODULE_CLOCK] = ini_second_tick;
    server_window_setup(0);
    EXPECT_FALSE(modules_running);
    EXPECT_EQ(calls, (std::vector<std::string>{"io.open", "host.open", "clock.open", "protocol.open"}));
    std::string log = read_file("LOG/ERROR.LOG");
    EXPECT_NE(log.find("   111:0000000001("), std::string::npos) << log;
    EXPECT_NE(log.find("above max value '10', corrected to max value"), std::string::npos) << log;

    calls.clear();
    idle(3);
    // While stopped, each idle call runs only the clock's step, so three idle calls give exactly
    // three clock.run entries.
    EXPECT_TRUE(calls_of(".run") == std::vector<std::string>(3, "clock.run")) << "no cycles while stopped";
    // The settings added while opening are on disk, so the fix below is not written over.
    EXPECT_NE(read_file("ZSYS.INI").find("[ERROR]"), std::string::npos);

    // The file is fixed by hand while stopped; the restart must read this value and must not write
    // the older settings back over it.
    write_file("ZSYS.INI", "[TEST]\nLEVEL            = 7\n");
    server_restart();
    calls.clear();
    // The first idle call after the restart request closes and reopens; the next one runs a full
    // cycle of five steps.
    idle();
    EXPECT_TRUE(modules_running);
    EXPECT_FALSE(server_requests().restart);
    EXPECT_NE(read_file("ZSYS.INI").find("LEVEL            = 7"), std::string::npos)
        << "the fix made while stopped is still there";
    calls.clear();
    idle();
    EXPECT_EQ(calls_of(".run").size(), 5u);
}

TEST_F(MainLoop, RestartWaitsWhileMessagesKeepArriving) {
    platform::EventLoop loop;
    server_attach_loop(&loop);
    server_window_setup(0);
    server_restart();
    // Each pass leaves one message queued, so idle must not reopen and the restart stays
    // requested; run_once(0) then takes the message off the queue.
    for (int i = 0; i < 3; ++i) {
        loop.post(platform::Message{});
        calls.clear();
        idle();
        EXPECT_TRUE(calls_of(".open").empty());
        EXPECT_TRUE(server_requests().restart);
        loop.run_once(0);
    }
    calls.clear();
    // With the queue empty, one idle call performs the restart: six closes, then all seven opens.
    idle();
    EXPECT_EQ(calls_of(".close").size(), 6u);
    EXPECT_EQ(calls_of(".open").size(), 7u);
    EXPECT_FALSE(server_requests().restart);
    EXPECT_TRUE(modules_running);
}

TEST_F(MainLoop, ResetWhileStoppedWaitsForASuccessfulRestart) {
    failing_open = MODULE_IO;
    server_window_setup(0);
    ASSERT_FALSE(modules_running);
    // The reset request is kept while stopped and through a failed restart; no module is reset.
    server_reset();
    idle(2);
    server_restart(); // fails again
    idle();
    EXPECT_FALSE(modules_running);
    EXPECT_TRUE(calls_of(".reset").empty());
    EXPECT_TRUE(server_requests().reset);

    failing_open = MODULE_COUNT;
    server_restart();
    // The idle call that reopens does not reset; the reset comes with the next cycle and ends with
    // the protocol, clearing the request.
    idle();
    EXPECT_TRUE(modules_running);
    EXPECT_TRUE(calls_of(".reset").empty());
    calls.clear();
    idle();
    EXPECT_EQ(calls_of(".reset").size(), 5u);
    EXPECT_EQ(calls.back(), "protocol.reset");
    EXPECT_FALSE(server_requests().reset);
}

TEST_F(MainLoop, QuitBlanksTheDisplaysAtOnceAndEndsTheLoopAtTheNextIdleCall) {
    platform::EventLoop loop;
    server_attach_loop(&loop);
    server_window_setup(0);
    calls.clear();
    // Quit clears the displays at once but leaves the loop running until the next idle call, which
    // ends it with quit code 1 and clears the quit flag.
    server_quit();
    EXPECT_EQ(calls, std::vector<std::string>{"display.clear_all"});
    EXPECT_TRUE(loop.run_once(0));
    idle();
    EXPECT_FALSE(loop.run_once(0));
    EXPECT_EQ(loop.quit_code(), 1);
    EXPECT_FALSE(server_requests().quit);
}

// Monotonic source fixed at 50000 ms, so a step due at 50552 is 552 ms away.
std::int64_t fixed_ms() { return 50000; }

// One row of due answers for the five modules that have run steps, with the wait server_idle must
// return for it.
struct DueCase {
    const char* name;
    RunDue display, printer, card, clock, host;
    int wait; // the idle hook's answer
};

// The loop sleeps until the earliest step is due, on the injected monotonic clock.
TEST_F(MainLoop, LoopSleepsUntilTheEarliestDueStep) {
    platform::set_monotonic_source(fixed_ms);
    server_window_setup(0);
    const DueCase cases[] = {
        {"all_on_message", RUN_ON_MESSAGE, RUN_ON_MESSAGE, RUN_ON_MESSAGE, RUN_ON_MESSAGE, RUN_ON_MESSAGE,
         platform::WAIT_FOREVER},
        {"clock_only", RUN_ON_MESSAGE, RUN_ON_MESSAGE, RUN_ON_MESSAGE, 50552, RUN_ON_MESSAGE, 552},
        {"earliest_of_several", RUN_ON_MESSAGE, 50700, RUN_ON_MESSAGE, 50552, 50300, 300},
        {"one_due_now", RUN_ON_MESSAGE, RUN_NOW, RUN_ON_MESSAGE, 50552, RUN_ON_MESSAGE, 0},
        {"one_overdue", 49000, RUN_ON_MESSAGE, RUN_ON_MESSAGE, 50552, RUN_ON_MESSAGE, 0},
        {"last_module_due_now", RUN_ON_MESSAGE, RUN_ON_MESSAGE, RUN_ON_MESSAGE, 50552, RUN_NOW, 0},
        {"one_ms_ahead", RUN_ON_MESSAGE, RUN_ON_MESSAGE, 50001, 50552, RUN_ON_MESSAGE, 1},
    };
    // Each row's wait is the earliest due time minus 50000, never below 0: 50300 against 50552 and
    // 50700 gives 300, 49000 gives 0, and all RUN_ON_MESSAGE gives WAIT_FOREVER.
    for (const DueCase& c : cases) {
        run_due[MODULE_DISPLAY] = c.display;
        run_due[MODULE_PRINTER] = c.printer;
        run_due[MODULE_CARD] = c.card;
        run_due[MODULE_CLOCK] = c.clock;
        run_due[MODULE_HOST] = c.host;
        EXPECT_EQ(server_idle(), c.wait) << c.name;
    }
}

TEST_F(MainLoop, StoppedOnErrorOnlyTheClockIsWaitedForAndARestartRunsAtOnce) {
    platform::set_monotonic_source(fixed_ms);
    failing_open = MODULE_IO;
    server_window_setup(0);
    ASSERT_FALSE(modules_running);
    // While stopped only the clock's step runs, so the printer's RUN_NOW is not seen and the wait
    // is 50552 - 50000 = 552.
    run_due[MODULE_PRINTER] = RUN_NOW;
    run_due[MODULE_CLOCK] = 50552;
    EXPECT_EQ(server_idle(), 552);
    failing_open = MODULE_COUNT;
    server_restart();
    // A pending restart makes idle answer 0; after it reopens, the printer's RUN_NOW from the
    // cycle again makes the answer 0.
    EXPECT_EQ(server_idle(), 0);
    EXPECT_TRUE(modules_running);
    EXPECT_EQ(server_idle(), 0) << "the printer is due now";
}

TEST_F(MainLoop, EventWindowListRules) {
    // Nineteen windows fit; the twentieth fails until one is removed, and removal answers 1 only
    // for a registered handle.
    for (platform::WindowHandle w = 1; w <= 19; ++w)
        ASSERT_EQ(event_window_register(w, 1), 1) << w;
    EXPECT_EQ(event_window_register(20, 1), 0) << "the 20th window";
    EXPECT_EQ(event_window_register(5, 1), 0) << "already registered";
    EXPECT_EQ(event_window_register(77, 0), 0) << "not registered";
    EXPECT_EQ(event_window_register(0, 1), 0) << "0 ends the list";
    // Removing 5 leaves 18, so 20 then fits as the nineteenth entry and 21 fails again.
    EXPECT_EQ(event_window_register(5, 0), 1);
    EXPECT_EQ(event_window_register(5, 0), 0);
    EXPECT_EQ(event_window_count(), 18);
    EXPECT_EQ(event_window_register(20, 1), 1);
    EXPECT_EQ(event_window_register(21, 1), 0);
    for (platform::WindowHandle w = 1; w <= 20; ++w)
        event_window_register(w, 0);
    EXPECT_EQ(event_window_count(), 0);
}

TEST_F(MainLoop, EventWindowsRegisterThroughTheWindowMessageAndGetEventsWithTheirText) {
    // A namespace unique to this process keeps its window apart from windows made by other test
    // runs.
    setenv("NUVRA_WINDOW_NAMESPACE", ("runtest" + std::to_string(getpid())).c_str(), 1);
    platform::EventLoop loop;
    std::vector<platform::Message> got;
    platform::WindowEndpoint window(loop, [&](const platform::Message& m, std::string*) {
        got.push_back(m);
        return std::int64_t{0};
    });
    ASSERT_EQ(window.open(""), platform::EndpointStatus::ok);
    // wparam 1 registers the handle carried in lparam; the same handle twice answers 0, and wparam
    // 0 removes it.
    platform::Message reg{MSG_EVENT_WINDOW, 1, static_cast<std::int64_t>(window.handle()), ""};
    EXPECT_EQ(server_window_procedure(reg, nullptr), 1);
    EXPECT_EQ(server_window_procedure(reg, nullptr), 0);

    event_window_post(6, 2, "card 12345");
    // Waits at most 100 rounds of 50 ms for the posted event to arrive.
    for (int i = 0; i < 100 && got.empty(); ++i)
        loop.run_once(50);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg, 0x405u);
    // The event number is expected in the high byte of wparam and the unit in the low byte, with
    // the text as payload.
    EXPECT_EQ(got[0].wparam, 0x0602u);
    EXPECT_EQ(got[0].payload, "card 12345");

    reg.wparam = 0;
    EXPECT_EQ(server_window_procedure(reg, nullptr), 1);
    EXPECT_EQ(event_window_count(), 0);
}

// Wraps command and answer size in an encoded command record carried as the message payload.
platform::Message command_message(std::uint32_t msg, std::uint64_t wparam, const char* command,
                                  std::uint32_t answer_size) {
    platform::CommandRecord record{command, 0, answer_size};
    return platform::Message{msg, wparam, 0, platform::encode_command_record(record)};
}

TEST_F(MainLoop, DirectCommandMessages) {
    std::string reply;
    direct_seen.clear();
    // MSG_DIRECT_COMMAND is ignored when wparam is non-zero and answers 0 without calling the
    // direct command hook.
    EXPECT_EQ(server_window_procedure(command_message(MSG_DIRECT_COMMAND, 1, "SYST", 100), &reply), 0);
    EXPECT_TRUE(direct_seen.empty()) << "WM_USER+1 with a non-zero wParam does nothing";

    direct_answer = "Y";
    EXPECT_EQ(server_window_procedure(command_message(MSG_DIRECT_COMMAND, 0, "SYST", 100), &reply), 1);
    EXPECT_EQ(direct_seen, "SYST");
    // With room for 100 bytes, the reply holds "Y" and its terminating zero.
    EXPECT_EQ(reply, std::string("Y\0", 2));

    direct_answer = "ABCDEF";
    // MSG_DIRECT_COMMAND_WORD is served even with a non-zero wparam, and an answer size of 3 cuts
    // "ABCDEF" to "ABC".
    EXPECT_EQ(server_window_procedure(command_message(MSG_DIRECT_COMMAND_WORD, 77, "FPRN 1 PB 1 1", 3), &reply), 1);
    EXPECT_EQ(direct_seen, "FPRN 1 PB 1 1");
    EXPECT_EQ(reply, "ABC") << "cut to the answer buffer, without its zero";

    // A payload that is not an encoded record answers 0.
    platform::Message no_record{MSG_DIRECT_COMMAND, 0, 0, "abc"};
    EXPECT_EQ(server_window_procedure(no_record, &reply), 0);
}

TEST_F(MainLoop, NoticesAndOtherMessages) {
    EXPECT_EQ(server_window_procedure(platform::Message{platform::WM_QUERYOPEN, 0, 0, ""}, nullptr), 0);
}

// The devices' way up to the hosts: a table without the hooks drops events and ticks.
TEST_F(MainLoop, DeviceEventsAndTicksGoToTheInstalledHooks) {
    // With the default table's null hooks, raised events and ticks leave no trace.
    server_event_raise(6, 2, "dropped");
    server_host_tick();
    EXPECT_TRUE(calls.empty());
    ServerTable table = fake_table();
    table.hooks.host_event_raise = [](int event, int unit, const char* text) {
        calls.push_back("event " + std::to_string(event) + " " + std::to_string(unit) + " " + text);
    };
    table.hooks.host_tick = [] { calls.push_back("tick"); };
    server_set_table(table);
    server_event_raise(6, 2, "card");
    server_host_tick();
    EXPECT_EQ(calls, (std::vector<std::string>{"event 6 2 card", "tick"}));
}

TEST_F(MainLoop, YieldNeverGoesOnWithoutTheMutex) {
    // A 5 ms mutex timeout lets the test see the yield give up waiting quickly, while the holder
    // thread keeps the mutex.
    server_set_mutex_timeout_ms(5);
    server_window_setup(0); // the main thread owns server_mutex from here on
    std::atomic<bool> holder_has_it{false};
    std::atomic<bool> holder_released{false};
    int timeouts_before = server_mutex_timeout_count();
    // The holder takes the mutex while the yield has released it for delivery and keeps it until
    // the main thread has timed out at least twice.
    std::thread holder([&] {
        std::lock_guard guard(server_mutex);
        holder_has_it = true;
        // Keep it until the main thread has given up waiting at least twice.
        while (server_mutex_timeout_count() < timeouts_before + 2)
            std::this_thread::yield();
        holder_released = true;
    });
    // Static, because on_deliver takes no capturing lambda; the delivery hook spins until the
    // holder has the mutex, so the yield's retake must wait.
    static std::atomic<bool>* has_it;
    has_it = &holder_has_it;
    on_deliver = [] {
        while (!has_it->load())
            std::this_thread::yield();
    };
    // The yield must come back owning the mutex: after its timeouts it keeps trying, records error
    // mutex_time_out with the wait in its text, and returns only after the holder has let go.
    server_yield();
    EXPECT_TRUE(holder_released) << "the yield returned while another thread held the mutex";
    holder.join();
    EXPECT_EQ(error_pending(), error_number(ErrorId::mutex_time_out));
    ASSERT_GE(error_recorded_count(), 1);
    EXPECT_NE(std::string(error_recorded_text(0)).find("Server mutex not free within '5' ms, '"),
              std::string::npos)
        << error_recorded_text(0);
    std::atomic<bool> other_got_it{true};
    // The try runs on a separate thread, so failing shows the main thread, not the new one, owns
    // the mutex.
    std::thread other([&] { other_got_it = server_mutex.try_lock(); });
    other.join();
    EXPECT_FALSE(other_got_it) << "the main thread owns the mutex again";
    on_deliver = nullptr;
    error_discard();
}

bool events_queued = false;
// Stands in for the host's check for queued events; the test switches it by setting events_queued.
bool fake_events_waiting() { return events_queued; }

// Whether another thread could take the mutex while the yield's delivery ran.
bool free_during_delivery = false;
// The mutex is tried from a separate thread so the result shows whether the main thread had given
// it up during delivery; a successful lock is released at once.
void try_from_another_thread() {
    std::thread([] {
        free_during_delivery = server_mutex.try_lock();
        if (free_during_delivery)
            server_mutex.unlock();
    }).join();
}

TEST_F(MainLoop, AYieldHandsTheMutexOverWhenEventsOrAThreadWaitForIt) {
    ServerTable t = fake_table();
    t.hooks.host_event_waiting = fake_events_waiting;
    server_set_table(t);
    server_window_setup(0);

    events_queued = false;
    // With no events and no waiting thread, the yield neither delivers nor releases the mutex.
    server_yield();
    EXPECT_EQ(delivered, 0) << "nothing to deliver and nobody waiting: the mutex stays taken";

    events_queued = true;
    on_deliver = try_from_another_thread;
    server_yield();
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(free_during_delivery) << "events are delivered without the mutex";
    on_deliver = nullptr;

    // A thread blocked on the mutex gets it within a yield, though no event waits.
    events_queued = false;
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        std::lock_guard guard(server_mutex);
        got = true;
    });
    // Spins until the waiter is blocked on the mutex, so the yield that follows sees it waiting.
    while (!server_mutex.waited_for())
        std::this_thread::yield();
    server_yield();
    const bool got_in_yield = got;
    // Sleep releases the mutex, so the waiter can finish even if the yield did not hand over;
    // sleep_end takes it back.
    server_sleep_begin(); // lets a waiter the yield missed finish
    waiter.join();
    server_sleep_end();
    EXPECT_TRUE(got_in_yield);
}

TEST_F(MainLoop, TraceLogLines) {
    // Tracing is off by default, so no trace file is created; once on, each line gets the fixed
    // clock's time, a tab, the text and CR LF.
    server_trace("not written %d", 1);
    EXPECT_FALSE(fs::exists("orviksrv.log"));
    server_set_trace(1);
    server_trace("first %d", 1);
    server_trace("%s", "second");
    server_set_trace(0);
    EXPECT_EQ(read_file("orviksrv.log"), "2004-02-16 10:22:33.450\tfirst 1\r\n"
                                         "2004-02-16 10:22:33.450\tsecond\r\n");
}

TEST(About, TextHasTheTitleTheVersionAndAnEmptyLastLine) {
    std::string text = server_about_text();
    EXPECT_EQ(text.rfind("Orvik System Server 32-bit\n", 0), 0u);
    std::size_t version = text.find("Orvik System Server Ver 76.01j\n");
    ASSERT_NE(version, std::string::npos);
    // 31 is the length of the version line searched for, newline included, so rest begins at the
    // build line.
    std::string rest = text.substr(version + 31);
    EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "the build line, then the empty last line";
}

// The real program, run in a scratch folder.
class ServerProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory of the built programs comes from the environment; without it the program
        // tests are skipped.
        const char* bin = std::getenv("NUVRA_BIN_DIR");
        if (!bin)
            GTEST_SKIP() << "NUVRA_BIN_DIR is not set (ctest sets it)";
        program = fs::path(bin) / "server" / "orvsrv32";
        ASSERT_TRUE(fs::exists(program)) << program;
        folder = dir.path() / "data";
        fs::create_directories(folder);
        static int started = 0;
        // The static counter makes each start's namespace unique even within one process, so
        // windows from earlier tests are not found.
        ns = "sys" + std::to_string(getpid()) + "_" + std::to_string(++started);
    }
    // Settings without a link port and without units, so that nothing touches the machine's
    // serial ports.
    void seed_settings() {
        // Port 0 and zero units keep the program away from serial devices.
        write_file(folder / "ZSYS.INI", "[IO]\r\nPORT             = 0\r\n\r\n"
                                        "[DISPLAY]\r\nMAX              = 0\r\n\r\n"
                                        "[PRINTER]\r\nMAX              = 0\r\n\r\n"
                                        "[CARD_READER]\r\nMAX              = 0\r\n\r\n");
    }
    bool start(platform::ChildProcess* child, const std::string& output) {
        // The child gets its own data folder and window namespace, and its output goes to a file
        // in the scratch folder.
        return child->start({program.string(), "--data", folder.string()}, {"NUVRA_WINDOW_NAMESPACE=" + ns},
                            (dir.path() / output).string());
    }
    // Waits (bounded) until the file exists and holds `text`.
    bool wait_for(const fs::path& file, const std::string& text, int seconds = 20) {
        // Twenty checks of 50 ms per second, so the default 20 seconds means up to 400 checks.
        for (int i = 0; i < seconds * 20; ++i) {
            if (fs::exists(file) && read_file(file).find(text) != std::string::npos)
                return true;
            poll(nullptr, 0, 50);
        }
        return false;
    }

    test_support::ScratchDir dir;
    fs::path program;
    fs::path folder;
    std::string ns;
};

TEST_F(ServerProgram, FreshStartWritesCompleteSettingsAndLogsOn) {
    platform::ChildProcess server;
    ASSERT_TRUE(start(&server, "out.txt"));
    ASSERT_TRUE(wait_for(folder / "LOG" / "ERROR.LOG", "<_source\\run:128> Message: Log on"));
    // The log on line proves opening ran; the settings appear once the per-second save has run.
    ASSERT_TRUE(wait_for(folder / "ZSYS.INI", "[FILES]")) << "the settings are saved seconds after start";
    std::string raw = read_file(folder / "ZSYS.INI");
    EXPECT_NE(raw.find("\r\n"), std::string::npos) << "lines end with CR LF on disk";
    std::string ini;
    // CR is removed so the expected lines can be written with LF alone.
    for (char c : raw)
        if (c != '\r')
            ini += c;
    std::vector<std::string> expected = {
        "[ERROR]\n\n",
        "FILE_MAX         = 5000\n",
        "BUNCH            = 1-530=0\n",
        "SEQUENCE         = 1-530=0\n",
        "OFF              = \n",
        "[FILES]\n\n",
        "ERROR_LOG        = LOG\\ERROR.LOG\n",
        "ERROR_LOG_OLD    = LOG\\ERROR.OLD\n",
        "[IO]\n\n",
        "PORT             = 1\n",
        "TIME_OUT         = 25\n",
        "[PORTS]\n\n",
        "COM1             = /dev/ttyS0\n",
    };
    std::string log = read_file(folder / "LOG" / "ERROR.LOG");
    // Where the machine has no usable first serial port the opening stops at the link port (520).
    if (log.find(" 520:") == std::string::npos) {
        for (const char* line :
             {"[HOST]\n\n", "MAX              = 1\n", "EVENT_QUEUE_MAX  = 5\n", "SAVE_LOG         = 0\n",
              "MODEM_SETUP      = AT &D0 S0=1^M\n", "MODEM_HANGUP     = +++\n", "MODEM_HANGUP_END = AT H0^M\n",
              "EVENTS           = 1\n", "HOST1            = DIRECT\n", "[PROTOCOL]\n\n",
              "ANSWER_TIME_OUT  = 2000\n", "CONNECT_TIME_OUT = 100\n", "COMMAND_TRYS     = 5\n",
              "DATA_TRYS        = 5\n", "[DISPLAY]\n\nID_NO_START      = 81\nMAX              = 1\n",
              "[PRINTER]\n\nID_NO_START      = 89\nMAX              = 1\nSETTINGS         = 1-1=1\n",
              "[PRINTER_SETTING_1]\n\nUNIT             = 0\nUNPLUGG_ERROR    = 0\n",
              "[CARD_READER]\n\nMAX              = 0\nID_NO            = 120\nUNIT_NO_START    = 1\n"})
            expected.push_back(line);
    }
    for (const std::string& line : expected)
        EXPECT_NE(ini.find(line), std::string::npos) << line << "\n--- ZSYS.INI:\n" << ini;
    server.send_signal(SIGTERM);
    // SIGTERM ends the program with exit code 0.
    EXPECT_EQ(server.wait(20000), 0);
}

TEST_F(ServerProgram, SigtermClosesCleanlyWithLogOff) {
    seed_settings();
    platform::ChildProcess server;
    ASSERT_TRUE(start(&server, "out.txt"));
    ASSERT_TRUE(wait_for(folder / "LOG" / "ERROR.LOG", "Message: Log on"));
    ASSERT_TRUE(server.send_signal(SIGTERM));
    EXPECT_EQ(server.wait(20000), 0);
    std::string log = read_file(folder / "LOG" / "ERROR.LOG");
    // Closing writes log off followed by a separator line.
    EXPECT_NE(log.find("<_source\\run:148> Message: Log off\r\n-----\r\n"), std::string::npos) << log;
    EXPECT_NE(read_file(folder / "ZSYS.INI").find("[FILES]"), std::string::npos)
        << "settings written at the latest when closing";
}

// A settings file that cannot be opened for writing (here a folder in its place) stops the
// opening: the error is logged with its text, said on standard error, and the server stays up,
// stopped, as for any error while opening.
TEST_F(ServerProgram, UnusableSettingsFileStopsTheServerAndSaysWhy) {
    // A folder named ZSYS.INI makes opening the settings file fail with EISDIR, error 108.
    fs::create_directory(folder / "ZSYS.INI");
    platform::ChildProcess server;
    ASSERT_TRUE(start(&server, "out.txt"));
    const std::string text =
        std::string("\"Open settings file 'ZSYS.INI' failed due to '") + std::strerror(EISDIR) + "'\"";
    EXPECT_TRUE(wait_for(folder / "LOG" / "ERROR.LOG", "   108:0000000001(0000) <_SOURCE\\inisys_b:565> " + text))
        << read_file(folder / "LOG" / "ERROR.LOG");
    EXPECT_TRUE(wait_for(dir.path() / "out.txt", text)) << read_file(dir.path() / "out.txt");
    const std::string said = read_file(dir.path() / "out.txt");
    EXPECT_NE(said.find("opening stopped on error 108"), std::string::npos) << said;
    // No exit within 200 ms: the server stays up, stopped on error, until it gets SIGTERM.
    EXPECT_FALSE(server.wait(200).has_value()) << "the server stays up, stopped on error";
    ASSERT_TRUE(server.send_signal(SIGTERM));
    EXPECT_EQ(server.wait(20000), 0);
    EXPECT_TRUE(fs::is_directory(folder / "ZSYS.INI"));
}

TEST_F(ServerProgram, SecondCopyOnTheSameFolderRefusesAndTouchesNothing) {
    seed_settings();
    platform::ChildProcess first;
    ASSERT_TRUE(start(&first, "first.txt"));
    ASSERT_TRUE(wait_for(folder / "ZSYS.INI", "[FILES]"));
    std::string ini = read_file(folder / "ZSYS.INI");
    std::string log = read_file(folder / "LOG" / "ERROR.LOG");
    auto ini_time = fs::last_write_time(folder / "ZSYS.INI");
    std::string lock = read_file(folder / "orvsrv32.lock");

    platform::ChildProcess second;
    ASSERT_TRUE(start(&second, "second.txt"));
    // The second copy exits with code 3, names the first copy's process id, and leaves the
    // settings, log and lock file unchanged.
    EXPECT_EQ(second.wait(20000), 3);
    std::string said = read_file(dir.path() / "second.txt");
    EXPECT_NE(said.find("already running"), std::string::npos) << said;
    EXPECT_NE(said.find(std::to_string(first.pid())), std::string::npos) << said;
    EXPECT_EQ(read_file(folder / "ZSYS.INI"), ini);
    EXPECT_EQ(read_file(folder / "LOG" / "ERROR.LOG"), log);
    EXPECT_EQ(fs::last_write_time(folder / "ZSYS.INI"), ini_time);
    EXPECT_EQ(read_file(folder / "orvsrv32.lock"), lock);

    first.send_signal(SIGTERM);
    EXPECT_EQ(first.wait(20000), 0);
}

TEST_F(ServerProgram, MainWindowIsFoundByTitleServesMessagesAndClosesTheProgram) {
    setenv("NUVRA_WINDOW_NAMESPACE", ns.c_str(), 1);
    seed_settings();
    platform::ChildProcess server;
    ASSERT_TRUE(start(&server, "out.txt"));
    ASSERT_TRUE(wait_for(folder / "LOG" / "ERROR.LOG", "Message: Log on"));
    platform::WindowHandle window = 0;
    for (int i = 0; i < 200 && window == 0; ++i) {
        // Looks for the window by title for up to 200 rounds of 50 ms.
        window = platform::find_window(SERVER_TITLE);
        if (window == 0)
            poll(nullptr, 0, 50);
    }
    ASSERT_NE(window, 0u);
    // The test expects the high 32 bits of the window handle to be the server's process id.
    EXPECT_EQ(static_cast<long>(window >> 32), server.pid());

    auto reply = platform::send_message(window, MSG_EVENT_WINDOW, 1, 12345);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, 1);
    reply = platform::send_message(window, MSG_EVENT_WINDOW, 1, 12345);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, 0) << "the same window twice";
    reply = platform::send_message(window, MSG_DIRECT_COMMAND, 1, 0, platform::encode_command_record({"SYST", 0, 100}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, 0) << "WM_USER+1 with a non-zero wParam";

    // A second server elsewhere does not take the title.
    platform::ChildProcess other;
    fs::path other_folder = dir.path() / "other";
    fs::create_directories(other_folder);
    fs::copy_file(folder / "ZSYS.INI", other_folder / "ZSYS.INI");
    // The second server uses its own folder but the same namespace, so it cannot take the title
    // and says so; it still exits with code 0 on SIGTERM.
    ASSERT_TRUE(other.start({program.string(), "--data", other_folder.string()}, {"NUVRA_WINDOW_NAMESPACE=" + ns},
                            (dir.path() / "other.txt").string()));
    EXPECT_TRUE(wait_for(dir.path() / "other.txt", "already held by another program"))
        << read_file(dir.path() / "other.txt");
    EXPECT_EQ(platform::find_window(SERVER_TITLE), window);
    other.send_signal(SIGTERM);
    EXPECT_EQ(other.wait(20000), 0);

    // Posting WM_CLOSE ends the program with exit code 0 after it logs off.
    EXPECT_TRUE(platform::post_message(window, platform::WM_CLOSE, 0, 0));
    EXPECT_EQ(server.wait(20000), 0);
    EXPECT_NE(read_file(folder / "LOG" / "ERROR.LOG").find("Message: Log off"), std::string::npos);
    // The namespace was set in this process so find_window would search the server's namespace; it
    // is removed so later tests do not inherit it.
    unsetenv("NUVRA_WINDOW_NAMESPACE");
}

} // namespace
