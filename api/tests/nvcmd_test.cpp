// nvcmd against the fake host: one command, commands from standard input, events, failures.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "api/tests/support.h"
#include "platform/child_process.h"
#include "platform/socket.h"

using apitest::FakeHost;
using namespace std::string_literals;

namespace {

class NvcmdTest : public apitest::ApiTest {
protected:
    std::string read(const std::string& name) {
        std::ifstream in(folder_ + "/" + name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    int run(const std::string& arguments, const std::string& environment = "") {
        std::string line = environment + " " + NVCMD_PROGRAM + " " + arguments + " >out.txt 2>err.txt";
        int status = std::system(line.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string tcp(int port, int event_port = 0) {
        return "TCP_IP,127.0.0.1," + std::to_string(port) + "," + std::to_string(event_port);
    }
};

TEST_F(NvcmdTest, SendsItsWordsAsOneCommand) {
    FakeHost host(apitest::echo_handler());
    EXPECT_EQ(run("-c " + tcp(host.port()) + " FPRN 1 GV"), 0) << read("err.txt");
    EXPECT_EQ(read("out.txt"), "A:FPRN 1 GV\n");
    ASSERT_EQ(host.frames().size(), 1u);
    EXPECT_EQ(host.frames()[0].body, "FPRN 1 GV\0"s);
}

TEST_F(NvcmdTest, ReadsCommandsFromStandardInput) {
    FakeHost host(apitest::echo_handler());
    write_file("in.txt", "GV\n\nSS\r\n");
    EXPECT_EQ(run("-c " + tcp(host.port()) + " <in.txt"), 0) << read("err.txt");
    EXPECT_EQ(read("out.txt"), "A:GV\nA:SS\n");
}

TEST_F(NvcmdTest, ConnectionFromTheSettingsFile) {
    FakeHost host(apitest::echo_handler());
    write_file("NUVRAAPI.INI", "[SETUP]\r\nCONNECTION=" + tcp(host.port()) + "\r\n");
    EXPECT_EQ(run("GV"), 0) << read("err.txt");
    EXPECT_EQ(read("out.txt"), "A:GV\n");
}

// Each failure is said once, on one line with its command, and sets the exit status.
TEST_F(NvcmdTest, FailureGoesToStandardErrorOnceAndTheExitStatus) {
    int port = 0;
    {
        FakeHost probe(apitest::echo_handler());
        port = probe.port();
    }
    const std::string refused = "Windows Socket error 'WSAECONNREFUSED': Couldn't Connect Socket.";
    struct Case {
        std::string arguments;
        std::string error;
    } cases[] = {
        {"-c " + tcp(port) + " GV", "nvcmd: no answer to \"GV\": " + refused + "\n"},
        {"-c " + tcp(port) + " --events --wait 5 GV", "nvcmd: no session with the server: " + refused + "\n"},
        // An unknown connection type makes the no-connection transport, which answers nothing.
        {"-c garbage GV", "nvcmd: no answer to \"GV\": No connection, check type of connection\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.arguments), 1) << c.arguments;
        EXPECT_EQ(read("out.txt"), "") << c.arguments;
        EXPECT_EQ(read("err.txt"), c.error) << c.arguments;
    }
}

TEST_F(NvcmdTest, EachFailedLineOfStandardInputIsSaidOnce) {
    write_file("in.txt", "GV\nDISP 1 X\n");
    EXPECT_EQ(run("-c garbage <in.txt"), 1);
    EXPECT_EQ(read("err.txt"), "nvcmd: no answer to \"GV\": No connection, check type of connection\n"
                               "nvcmd: no answer to \"DISP 1 X\": No connection, check type of connection\n");
}

// The server answers no blank line: sent, it would cost the client its answer time-outs.
TEST_F(NvcmdTest, BlankCommandsAreNotSent) {
    FakeHost host(apitest::echo_handler());
    for (const char* blank : {"''", "' '", "'' ''"}) {
        EXPECT_EQ(run("-c " + tcp(host.port()) + " " + blank), 2) << blank;
        EXPECT_NE(read("err.txt").find("nvcmd: the command is empty"), std::string::npos) << read("err.txt");
    }
    write_file("in.txt", "GV\n   \n\nSS\n");
    EXPECT_EQ(run("-c " + tcp(host.port()) + " <in.txt"), 0) << read("err.txt");
    EXPECT_EQ(read("out.txt"), "A:GV\nA:SS\n");
    ASSERT_EQ(host.frames().size(), 2u);
}

// -c goes through NuvraConnect: the settings file's time-outs and tries still apply, and no file
// is written for it.
TEST_F(NvcmdTest, ConnectionOptionKeepsTheProtocolSettings) {
    FakeHost silent([](FakeHost&, platform::Socket, const apitest::Frame&) {});
    write_file("NUVRAAPI.INI", "[PROTOCOL]\r\nANSWER_TIME_OUT=200\r\nCOMMAND_TRYS=2\r\n");
    EXPECT_EQ(run("-c " + tcp(silent.port()) + " GV", "TMPDIR=" + folder_ + "/missing"), 1);
    EXPECT_EQ(silent.frames().size(), 2u) << read("err.txt");
    EXPECT_EQ(read("err.txt").rfind("nvcmd: no answer to \"GV\": ", 0), 0u) << read("err.txt");
}

// A connection whose transport cannot be built must not fall back to the settings file's.
TEST_F(NvcmdTest, ConnectionThatCannotBeBuiltIsNotReplacedByTheSettingsFile) {
    FakeHost configured(apitest::echo_handler());
    FakeHost named(apitest::echo_handler());
    write_file("NUVRAAPI.INI", "[SETUP]\r\nCONNECTION=" + tcp(configured.port()) + "\r\n");
    // The event port is taken, so the transport's event listener cannot bind it.
    platform::Socket taken = platform::socket_datagram();
    ASSERT_EQ(platform::socket_bind(taken, platform::IPV4_ANY, 0), 0);
    int event_port = platform::socket_local_port(taken);
    EXPECT_EQ(run("-c " + tcp(named.port(), event_port) + " GV"), 1);
    platform::socket_close(taken);
    EXPECT_EQ(read("out.txt"), "");
    EXPECT_EQ(read("err.txt").rfind("nvcmd: no connection \"" + tcp(named.port(), event_port) + "\": ", 0), 0u)
        << read("err.txt");
    EXPECT_TRUE(configured.frames().empty());
    EXPECT_TRUE(named.frames().empty());
}

TEST_F(NvcmdTest, HelpAndUsageErrors) {
    EXPECT_EQ(run("--help"), 0);
    EXPECT_EQ(read("out.txt").rfind("usage: nvcmd", 0), 0u);
    EXPECT_EQ(run("-h"), 0);
    EXPECT_EQ(read("out.txt").rfind("usage: nvcmd", 0), 0u);
    for (const char* wrong : {"--bogus", "-x", "-c", "--events --wait", "--wait -1 GV", "--wait x GV"})
        EXPECT_EQ(run(wrong), 2) << wrong;
}

// Words after the first command word are the command's, even when they look like options.
TEST_F(NvcmdTest, OptionsEndAtTheCommand) {
    FakeHost host(apitest::echo_handler());
    EXPECT_EQ(run("-c " + tcp(host.port()) + " SETS A B -c --events"), 0) << read("err.txt");
    EXPECT_EQ(read("out.txt"), "A:SETS A B -c --events\n");
    EXPECT_EQ(run("-c " + tcp(host.port()) + " -- -GV"), 0) << read("err.txt");
    EXPECT_EQ(read("out.txt"), "A:-GV\n");
}

// A new user finds every command of the language in the help, a line each.
TEST_F(NvcmdTest, HelpListsTheCommandLanguage) {
    ASSERT_EQ(run("--help"), 0);
    std::string help = read("out.txt");
    for (const char* command : {"GV", "DISP n", "FPRN n", "EVENT ON e", "EVENT OFF e", "EVENT SEND e n", "EXE QUIT",
                                "EXE RESET", "EXE RESTART", "EXE SET_DATE ", "EXE SET_DATE_NO n", "EXE SET_TIME ",
                                "EXE SET_TIME_NO n", "EXE DISPTEST n", "EXE IDTEST n", "SETS ", "SETR ", "SETG ",
                                "SEGR ", "CARD"})
        EXPECT_NE(help.find("\n  " + std::string(command)), std::string::npos) << command;
}

TEST_F(NvcmdTest, PrintsEventsAsTheyArrive) {
    FakeHost host(apitest::echo_handler());
    int event_port = apitest::free_udp_port();
    platform::ChildProcess nvcmd;
    ASSERT_TRUE(nvcmd.start({NVCMD_PROGRAM, "-c", tcp(host.port(), event_port), "--events", "--wait", "20", "GV"}, {},
                            folder_ + "/out.txt"));
    auto output_has = [&](const std::string& text) {
        for (int i = 0; i < 1000; ++i) {
            if (read("out.txt").find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    // The answer comes after the listener started.
    ASSERT_TRUE(output_has("A:GV\n"));
    apitest::send_datagram(event_port, "&&000&00029&&EVENT 3 1 Hello\0"s);
    EXPECT_TRUE(output_has("EVENT 3 1 Hello\n")) << read("out.txt");
    nvcmd.send_signal(SIGTERM);
    EXPECT_EQ(nvcmd.wait(10000), 0);
}

} // namespace
