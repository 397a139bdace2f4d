// End to end over DDE: the library's DDE transport to the real orvsrv32 program with HOST1 = DDE on
// a private session bus; its link port is a pty pair served by the device line simulator in this
// process.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "api/nvapi32.h"
#include "api/tests/support.h"
#include "platform/child_process.h"
#include "platform/dde/dde.h"
#include "platform/dde/tests/private_bus.h"
#include "sim/config.h"
#include "sim/line.h"
#include "sim/pty_line.h"

namespace fs = std::filesystem;

namespace {

class DdeSystemTest : public apitest::ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        ASSERT_TRUE(bus_.start_as_session());
        program_ = fs::path(NUVRA_BIN_DIR) / "server" / "orvsrv32";
        ASSERT_TRUE(fs::exists(program_)) << program_;
        sim_ = nvsim::PtyLine::open(nvsim::default_network(1, 0, 0));
        ASSERT_TRUE(sim_);
        fs::create_directories(folder_ + "/data");
        write_file(folder_ + "/data/ZSYS.INI",
                   "[PORTS]\r\nCOM1 = " + sim_->slave_path() +
                       "\r\n\r\n[IO]\r\nPORT = 1\r\n\r\n[PRINTER]\r\nMAX = 1\r\n\r\n[DISPLAY]\r\nMAX = 0\r\n\r\n"
                       "[CARD_READER]\r\nMAX = 0\r\n\r\n[HOST]\r\nMAX = 1\r\nEVENTS = 1-7\r\nHOST1 = DDE\r\n");
        std::string ns = "NUVRA_WINDOW_NAMESPACE=api-dde-system-" + std::to_string(getpid());
        ASSERT_TRUE(server_.start({program_.string(), "--data", folder_ + "/data"},
                                  {ns, "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()}, folder_ + "/server.out"));
        write_settings("DDE");
        NuvraSetEventHandler(apitest::record_event);
        apitest::clear_events();
    }
    void TearDown() override {
        NuvraDisconnect();
        server_.send_signal(SIGTERM);
        EXPECT_EQ(server_.wait(20000), 0);
        sim_.reset();
        bus_.stop();
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ApiTest::TearDown();
    }
    // The first command waits (bounded) for the server to register its service. Until then the
    // session fails (2025) and the command answers empty.
    std::string first_command(const char* command) {
        char answer[500];
        for (int i = 0; i < 100; ++i) {
            if (NuvraCommandAnswer(command, static_cast<int32_t>(std::strlen(command) + 1), answer, sizeof answer) &&
                answer[0])
                return answer;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "FAILED";
    }

    ddetest::PrivateBus bus_;
    fs::path program_;
    std::unique_ptr<nvsim::PtyLine> sim_;
    platform::ChildProcess server_;
};

TEST_F(DdeSystemTest, PrinterAnswersThroughTheServer) {
    EXPECT_EQ(first_command("FPRN 1 GV"), "TP 78.14 Z71");
    char answer[500];
    ASSERT_EQ(NuvraCommandAnswer("FPRN 1 GS", 10, answer, sizeof answer), 1);
    EXPECT_EQ(std::string(answer).rfind("Y x", 0), 0u) << answer;
}

TEST_F(DdeSystemTest, SimulatedPrinterEventReachesTheCallback) {
    ASSERT_NE(first_command("GV"), "FAILED");
    EXPECT_EQ(sim_->line().control("EMPTY 1").rfind("OK", 0), 0u);
    // Events reach the callback while this thread serves its DDE messages.
    std::vector<apitest::SeenEvent> seen;
    for (int i = 0; i < 1000 && seen.empty(); ++i) {
        platform::dde::pump(10);
        seen = apitest::wait_events(0, 0);
    }
    ASSERT_EQ(seen.size(), 1u) << "no event within 10 s";
    EXPECT_EQ(seen[0].code, 3 * 256 + 0) << "event 3 (out of tickets) of printer index 0";
}

} // namespace
