// End to end over NetBIOS: the library's NET transport to the real orvsrv32 program with a NET
// host, whose link port is a pty pair served by the device line simulator (nv_sim, the code of
// nuvra-sim) in this process. The two processes are two nodes of one loopback network: the
// server's LANA 0 on 127.0.0.1, the client's on 127.0.0.2, both on the same free ports.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "api/nvapi32.h"
#include "api/tests/support.h"
#include "platform/child_process.h"
#include "platform/netbios/netbios.h"
#include "platform/netbios/tests/netbios_fixture.h"
#include "sim/config.h"
#include "sim/line.h"
#include "sim/pty_line.h"

namespace fs = std::filesystem;

namespace {

class NetbiosSystemTest : public apitest::ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        program_ = fs::path(NUVRA_BIN_DIR) / "server" / "orvsrv32";
        ASSERT_TRUE(fs::exists(program_)) << program_;
        sim_ = nvsim::PtyLine::open(nvsim::default_network(1, 0, 0));
        ASSERT_TRUE(sim_);
        ports_ = nbtest::free_ports().text();
        platform::netbios_shutdown();
        platform::NetbiosSettings settings;
        settings.lanas = "0=127.0.0.2";
        settings.ports = ports_;
        settings.query_interval_ms = 100;
        ASSERT_EQ(platform::netbios_configure(settings), "");
        fs::create_directories(folder_ + "/data");
        write_file(folder_ + "/data/ZSYS.INI",
                   "[PORTS]\r\nCOM1 = " + sim_->slave_path() +
                       "\r\n\r\n[IO]\r\nPORT = 1\r\n\r\n[PRINTER]\r\nMAX = 1\r\n\r\n[DISPLAY]\r\nMAX = 0\r\n\r\n"
                       "[CARD_READER]\r\nMAX = 0\r\n\r\n[HOST]\r\nMAX = 1\r\nEVENTS = 1-7\r\n"
                       "HOST1 = NET,ZADOZIV,ZUSER,3,0\r\n");
        start_server();
        write_settings("NET,ZADOZIV,CLIENT,0");
        apitest::clear_events();
        NuvraSetEventHandler(apitest::record_event);
    }
    void TearDown() override {
        NuvraSetEventHandler(nullptr);
        NuvraDisconnect();
        stop_server();
        sim_.reset();
        platform::netbios_shutdown();
        platform::netbios_configure(platform::NetbiosSettings{});
        ApiTest::TearDown();
    }
    void start_server() {
        server_ = std::make_unique<platform::ChildProcess>();
        ASSERT_TRUE(server_->start({program_.string(), "--data", folder_ + "/data"},
                                   {"NUVRA_WINDOW_NAMESPACE=api-net-" + std::to_string(getpid()),
                                    "NUVRA_NETBIOS_LANAS=0=127.0.0.1", "NUVRA_NETBIOS_PORTS=" + ports_},
                                   folder_ + "/server.out"));
    }
    void stop_server() {
        if (!server_)
            return;
        server_->send_signal(SIGTERM);
        EXPECT_EQ(server_->wait(20000), 0);
        server_.reset();
    }
    std::string command(const std::string& text, int size = 500) { return apitest::library_command(text, size); }
    std::string first_command(const std::string& text) { return apitest::first_library_command(text); }

    fs::path program_;
    std::string ports_;
    std::unique_ptr<nvsim::PtyLine> sim_;
    std::unique_ptr<platform::ChildProcess> server_;
};

TEST_F(NetbiosSystemTest, PrinterAnswersAndASimulatedTicketArrivesAsAnEvent) {
    EXPECT_EQ(first_command("FPRN 1 GV"), "TP 78.14 Z71");
    EXPECT_EQ(sim_->line().control("PRESS 1 3").rfind("OK", 0), 0u);
    auto seen = apitest::wait_events(1, 10000);
    ASSERT_EQ(seen.size(), 1u) << "no event within 10 s";
    EXPECT_EQ(seen[0].code, 1 * 256 + 0) << "event 1 (ticket printed) of printer index 0";
}

TEST_F(NetbiosSystemTest, EventsCarryTheUnitIndex) {
    ASSERT_NE(first_command("GV"), "FAILED");
    EXPECT_EQ(command("EVENT SEND 2 5 from printer five"), "Y");
    EXPECT_EQ(command("EVENT SEND 7 1 first"), "Y");
    auto seen = apitest::wait_events(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].code, 2 * 256 + 4);
    EXPECT_EQ(seen[0].text, "from printer five");
    EXPECT_EQ(seen[1].code, 7 * 256 + 0);
}

TEST_F(NetbiosSystemTest, AServerRestartedUnderTheClientIsReachedAgain) {
    const std::string version = first_command("GV");
    ASSERT_NE(version, "FAILED");
    stop_server();
    start_server();
    EXPECT_EQ(first_command("GV"), version);
}

} // namespace
