// The main loop with the server's own modules: how long one idle call lets the loop sleep, with
// settings that leave nothing to serve, and with an IO host on the link port in and out of its on
// time. The wall clock stands at 10:22:33.450 and the monotonic clock moves only where a hook
// wait needs it, so the answers are exact.
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/pty.h"
#include "server/core/errorsys.h"
#include "server/core/inisys.h"
#include "server/core/run.h"
#include "server/core/tests/test_support.h"
#include "server/hosts/hostslot.h"

namespace {

// The clock's step is due 2 ms after the next second boundary, 550 ms away.
constexpr int NEXT_SECOND_MS = 552;

std::int64_t now_ms = 0;
int step_ms = 0; // how far the monotonic clock moves at each look
std::int64_t test_ms() { return now_ms += step_ms; }

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

// A master addresses the host by name, asks "SETG T K 9" (sum 0x6B) and releases it.
const std::string SELECT = bytes({0x04, 0x05});
const std::string SETG = "\x02SETG T K 9" + bytes({0x00, 0x03, 0x6B});
const std::string RELEASE = bytes({0x04, 0x10, 0x04});
const std::string ANNOUNCE = bytes({0xFF, 0x01});

class IdleLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        test_support::reset_server_state();
        test_support::use_fixed_clock();
        now_ms = 100000;
        step_ms = 0;
        platform::set_monotonic_source(test_ms);
        server_set_table(server_module_table);
    }
    void TearDown() override {
        server_shutdown();
        server_set_table(ServerTable{});
        test_support::reset_server_state();
        test_support::use_system_clock();
        platform::set_monotonic_source(nullptr);
    }
    void start(const std::string& settings) {
        test_support::write_file("ZSYS.INI", settings);
        server_window_setup(0);
        ASSERT_TRUE(modules_running) << test_support::read_file("LOG/ERROR.LOG");
    }
    // The link port on a pty and one IO host on it, no devices.
    void start_io_host() {
        pty_ = platform::PtyPair::open();
        ASSERT_NE(pty_, nullptr);
        start("[PORTS]\nCOM3 = " + pty_->slave_path() +
              "\n\n[IO]\nPORT = 3\n\n[DISPLAY]\nMAX = 0\n\n[PRINTER]\nMAX = 0\n\n"
              "[HOST]\nMAX = 1\nHOST1 = IO,128,1,15,3,1\n\n");
    }
    std::string drain(int ms, int limit) {
        std::uint8_t b[256];
        const int n = pty_->read_master(b, limit, ms);
        return n > 0 ? std::string(reinterpret_cast<char*>(b), static_cast<std::size_t>(n)) : std::string();
    }
    std::int32_t& idle_counter() { return host_state(0)->idle_counter; }

    test_support::ScratchDir dir_;
    std::unique_ptr<platform::PtyPair> pty_;
};

// Units configured on a switched-off link port can never be served: only the clock's next second
// is waited for, as with no units at all.
TEST_F(IdleLoop, NothingToServeSleepsUntilTheNextSecond) {
    const struct {
        const char* name;
        const char* settings;
    } cases[] = {
        {"no_units", "[IO]\nPORT = 0\n\n[DISPLAY]\nMAX = 0\n\n[PRINTER]\nMAX = 0\n\n[CARD_READER]\nMAX = 0\n\n"},
        {"default_devices_on_a_switched_off_port", "[IO]\nPORT = 0\n\n"},
        {"every_device_on_a_switched_off_port",
         "[IO]\nPORT = 0\n\n[DISPLAY]\nMAX = 3\n\n[PRINTER]\nMAX = 4\n\n[CARD_READER]\nMAX = 2\n\n"},
        {"io_host_on_a_switched_off_port",
         "[IO]\nPORT = 0\n\n[DISPLAY]\nMAX = 0\n\n[PRINTER]\nMAX = 0\n\n[HOST]\nMAX = 1\nHOST1 = IO,128,1\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.settings);
        EXPECT_EQ(server_idle(), NEXT_SECOND_MS);
        EXPECT_EQ(server_idle(), NEXT_SECOND_MS);
        EXPECT_EQ(error_pending(), 0);
        server_shutdown();
    }
}

TEST_F(IdleLoop, IoHostAnnouncesWithEveryRunStepInItsOnTimeAndOncePerTickWhenIdle) {
    start_io_host();
    step_ms = 1; // the hook wait of 15 ms ends on this clock
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(server_idle(), 0) << "announcement " << i;
        EXPECT_EQ(drain(2000, 2), ANNOUNCE) << "announcement " << i;
    }
    step_ms = 0;
    idle_counter() = 3; // the on time is over; the idle time of 1 s runs
    EXPECT_EQ(server_idle(), NEXT_SECOND_MS);
    EXPECT_EQ(drain(20, 2), "");
    host_tick(); // the next second: one attempt, then idle again
    step_ms = 1;
    server_idle();
    EXPECT_EQ(drain(2000, 2), ANNOUNCE);
    EXPECT_EQ(idle_counter(), 3);
    step_ms = 0;
    EXPECT_EQ(server_idle(), NEXT_SECOND_MS);
}

// A master that takes the idle host's single attempt starts the on time again: the next
// announcement follows at once, not at the next second.
TEST_F(IdleLoop, IoHostAnnouncesAgainAtOnceAfterServingAMaster) {
    start_io_host();
    idle_counter() = 7;
    const std::string master = SELECT + SETG + RELEASE;
    ASSERT_EQ(pty_->write_master(master.data(), master.size()), static_cast<int>(master.size()));
    step_ms = 1;
    EXPECT_EQ(server_idle(), 0);
    EXPECT_EQ(idle_counter(), 0);
    // The announcement, ACK to the selection, the empty answer "", ACK and its sum.
    EXPECT_EQ(drain(2000, 6), ANNOUNCE + bytes({0x06, 0x00, 0x06, 0x00}));
    EXPECT_EQ(server_idle(), 0);
    EXPECT_EQ(drain(2000, 2), ANNOUNCE);
}

} // namespace
