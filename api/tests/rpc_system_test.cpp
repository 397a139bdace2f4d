// End to end over RPC: the library's RPC transport to the real orvsrv32 program with an RPC host,
// whose link port is a pty pair served by the device line simulator (nv_sim, the code of
// nuvra-sim) in this process. Both set-ups: everything found through rpcbind, and fixed endpoints.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "api/nvapi32.h"
#include "api/tests/support.h"
#include "platform/child_process.h"
#include "platform/rpc/nuvra_command.h"
#include "platform/rpc/nuvra_event.h"
#include "platform/rpc/tests/rpc_fixture.h"
#include "sim/config.h"
#include "sim/line.h"
#include "sim/pty_line.h"

namespace fs = std::filesystem;

namespace {

int free_port(bool stream) {
    platform::Socket s = stream ? platform::socket_stream() : platform::socket_datagram();
    platform::socket_bind(s, platform::IPV4_LOOPBACK, 0);
    int port = platform::socket_local_port(s);
    platform::socket_close(s);
    return port;
}

struct Setup {
    const char* name;
    bool rpcbind;
};
void PrintTo(const Setup& s, std::ostream* os) {
    *os << s.name;
}

class RpcSystemTest : public apitest::ApiTest, public ::testing::WithParamInterface<Setup> {
  protected:
    void SetUp() override {
        ApiTest::SetUp();
        program_ = fs::path(NUVRA_BIN_DIR) / "server" / "orvsrv32";
        ASSERT_TRUE(fs::exists(program_)) << program_;
        sim_ = nvsim::PtyLine::open(nvsim::default_network(1, 0, 0));
        ASSERT_TRUE(sim_);
        std::string host = "RPC";
        std::string connection = "RPC";
        if (!GetParam().rpcbind) {
            std::string endpoints = std::to_string(free_port(true)) + "," + std::to_string(free_port(false));
            host = "RPC,127.0.0.1," + endpoints;
            connection = "RPC,127.0.0.1," + endpoints;
        }
        fs::create_directories(folder_ + "/data");
        write_file(
            folder_ + "/data/ZSYS.INI",
            "[PORTS]\r\nCOM1 = " + sim_->slave_path() +
                "\r\n\r\n[IO]\r\nPORT = 1\r\n\r\n[PRINTER]\r\nMAX = 1\r\n\r\n[DISPLAY]\r\nMAX = 0\r\n\r\n"
                "[CARD_READER]\r\nMAX = 0\r\n\r\n[HOST]\r\nMAX = 1\r\nEVENTS = 1-7\r\nHOST1 = " +
                host + "\r\n");
        start_server();
        connection_ = connection;
        write_settings(connection);
        apitest::clear_events();
        NuvraSetEventHandler(apitest::record_event);
    }
    void TearDown() override {
        NuvraSetEventHandler(nullptr);
        NuvraDisconnect();
        stop_server();
        sim_.reset();
        ApiTest::TearDown();
    }
    void start_server() {
        std::string ns = "NUVRA_WINDOW_NAMESPACE=api-rpc-" + std::to_string(getpid());
        server_ = std::make_unique<platform::ChildProcess>();
        ASSERT_TRUE(
            server_->start({program_.string(), "--data", folder_ + "/data"}, {ns}, folder_ + "/server.out"));
    }
    void stop_server() {
        if (!server_) return;
        server_->send_signal(SIGTERM);
        EXPECT_EQ(server_->wait(20000), 0);
        server_.reset();
    }
    std::string command(const std::string& text, int size = 500) { return apitest::library_command(text, size); }
    std::string first_command(const std::string& text) { return apitest::first_library_command(text); }
    std::vector<std::string> trace_errors() {
        std::vector<std::string> found;
        for (const std::string& line : trace())
            if (line.rfind("Error:\t", 0) == 0) found.push_back(line.substr(line.find('\t', 7) + 1));
        return found;
    }

    fs::path program_;
    std::string connection_;
    std::unique_ptr<nvsim::PtyLine> sim_;
    std::unique_ptr<platform::ChildProcess> server_;
};

TEST_P(RpcSystemTest, PrinterAnswersAndASimulatedTicketArrivesAsAnEvent) {
    EXPECT_EQ(first_command("FPRN 1 GV"), "TP 78.14 Z71");
    EXPECT_EQ(sim_->line().control("PRESS 1 3").rfind("OK", 0), 0u);
    auto seen = apitest::wait_events(1, 10000);
    ASSERT_EQ(seen.size(), 1u) << "no event within 10 s";
    EXPECT_EQ(seen[0].code, 1 * 256 + 0) << "event 1 (ticket printed) of printer index 0";
}

TEST_P(RpcSystemTest, EventsCarryTheUnitIndex) {
    ASSERT_NE(first_command("GV"), "FAILED");
    EXPECT_EQ(command("EVENT SEND 2 5 from printer five"), "Y");
    EXPECT_EQ(command("EVENT SEND 7 1 first"), "Y");
    auto seen = apitest::wait_events(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].code, 2 * 256 + 4);
    EXPECT_EQ(seen[0].text, "from printer five");
    EXPECT_EQ(seen[1].code, 7 * 256 + 0);
}

TEST_P(RpcSystemTest, AnswersAreCutToTheBufferAndEndInside) {
    std::string version = first_command("GV");
    ASSERT_EQ(version.rfind("Orvik System Server", 0), 0u) << version;
    EXPECT_EQ(command("EVENT ON 2", 2), "Y");
    EXPECT_EQ(command("GV", 2), "O") << "cut to two bytes by the server, the second one the zero";
    EXPECT_EQ(command("GV", 12), "Orvik Syste");
    for (int size : {32767, 32768, 40000, 65536, 65536 + 2})
        EXPECT_EQ(command("GV", size), version) << size << ": not taken modulo 65536";
}

TEST_P(RpcSystemTest, CommandsBeyondTheInterfacesLimitsAreNotSent) {
    ASSERT_NE(first_command("GV"), "FAILED");
    std::string big(70000, 'x');
    std::memcpy(big.data(), "EVENT ON 2", 11); // with its zero: the rest is never read
    char answer[64];
    const struct {
        int length;
        int result;
        const char* answer;
    } cases[] = {
        {5000, 1, "Y"},      // the largest command the server takes
        {5001, 0, ""},       // 1734: RPC_S_INVALID_BOUND, nothing sent
        {30001, 0, ""},      // beyond the declared array
        {40000, 0, ""},      // negative in 16 bits
        {65536 + 11, 0, ""}, // not cut to 11 bytes by the 16-bit length
    };
    const std::size_t errors_before = trace_errors().size();
    for (const auto& c : cases) {
        std::strcpy(answer, "stale");
        EXPECT_EQ(NuvraCommandAnswer(big.data(), c.length, answer, sizeof answer), c.result) << c.length;
        EXPECT_STREQ(answer, c.answer) << c.length;
    }
    std::vector<std::string> errors = trace_errors();
    errors.erase(errors.begin(), errors.begin() + static_cast<long>(errors_before));
    EXPECT_EQ(errors, std::vector<std::string>(4, "RPC Comunication Exception: '1734: RPC_S_INVALID_BOUND'"));
    EXPECT_EQ(command("GV"), first_command("GV"));
}

TEST_P(RpcSystemTest, AServerRestartedUnderTheClientCostsOneFailedCommand) {
    ASSERT_NE(first_command("GV"), "FAILED");
    stop_server();
    start_server();
    const std::size_t errors_before = trace_errors().size();
    // The first call meets the old connection (or nothing yet): it fails and binds again.
    std::string answer = command("EVENT ON 2");
    int failed = 0;
    while (answer == "FAILED" && failed < 100) {
        ++failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answer = command("EVENT ON 2");
    }
    EXPECT_EQ(answer, "Y");
    EXPECT_GE(failed, 1);
    std::vector<std::string> errors = trace_errors();
    ASSERT_GT(errors.size(), errors_before);
    EXPECT_EQ(errors[errors_before].rfind("RPC Comunication Exception: '", 0), 0u) << errors[errors_before];
    // The new server finds the client's event interface by itself.
    EXPECT_EQ(command("EVENT SEND 3 1 after the restart"), "Y");
    auto seen = apitest::wait_events(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "after the restart");
}

TEST_P(RpcSystemTest, AClientStartedAnewIsFoundByTheNextEvent) {
    ASSERT_NE(first_command("EVENT SEND 1 1 one"), "FAILED");
    ASSERT_EQ(apitest::wait_events(1).size(), 1u);
    // A new transport: a new event server (new ports, or the same fixed one), and a rebind request.
    NuvraDisconnect();
    apitest::clear_events();
    EXPECT_EQ(command("EVENT SEND 1 2 two"), "Y");
    auto seen = apitest::wait_events(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, 1 * 256 + 1);
    EXPECT_EQ(seen[0].text, "two");
}

// nvcmd loads the library by name, as applications do, and offers a 64 KiB answer buffer.
TEST_P(RpcSystemTest, NvcmdSendsACommandOverRpc) {
    std::string line = std::string(NVCMD_PROGRAM) + " -c " + connection_ + " FPRN 1 GV >out.txt 2>err.txt";
    int status = -1;
    std::string answer;
    // Until the server is up and has found its printer (a printer not yet polled answers "N Error").
    for (int i = 0; i < 50 && (status != 0 || answer != "TP 78.14 Z71"); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        status = std::system(line.c_str());
        std::ifstream out("out.txt");
        answer.clear();
        std::getline(out, answer);
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(answer, "TP 78.14 Z71");
}

INSTANTIATE_TEST_SUITE_P(Setups, RpcSystemTest,
                         ::testing::Values(Setup{"through_rpcbind", true}, Setup{"fixed_endpoints", false}),
                         [](const auto& setup) { return std::string(setup.param.name); });

// What `rpcinfo -p` shows of both interfaces while the server and a client run, and after.
class RpcRegistrationTest : public RpcSystemTest {};

TEST_P(RpcRegistrationTest, RpcinfoListsBothInterfacesWhileServerAndClientRun) {
    ASSERT_NE(first_command("GV"), "FAILED");
    EXPECT_EQ(rpctest::rpcinfo_entries(NUVRA_COMMAND_PROG).size(), 2u) << "tcp and udp";
    EXPECT_EQ(rpctest::rpcinfo_entries(NUVRA_EVENT_PROG).size(), 2u) << "tcp and udp";
    NuvraDisconnect();
    EXPECT_TRUE(rpctest::rpcinfo_entries(NUVRA_EVENT_PROG).empty()) << "the client withdrew its entries";
    EXPECT_EQ(rpctest::rpcinfo_entries(NUVRA_COMMAND_PROG).size(), 2u);
    stop_server();
    EXPECT_TRUE(rpctest::rpcinfo_entries(NUVRA_COMMAND_PROG).empty()) << "the server withdrew its entries";
}

INSTANTIATE_TEST_SUITE_P(Setups, RpcRegistrationTest, ::testing::Values(Setup{"through_rpcbind", true}),
                         [](const auto& setup) { return std::string(setup.param.name); });

} // namespace
