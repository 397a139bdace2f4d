// orvsrv32 as a systemd service runs it: readiness and stopping through NOTIFY_SOCKET, and the
// error log's groups and the start and stop lines on standard error as journal entries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr int WAIT_LIMIT_MS = 60000; // a bound for a loaded machine, not a timing claim

int free_loopback_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

bool connects(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("nuvra-service-" + std::to_string(getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "data");
        notify_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (folder_ / "notify").c_str());
        ASSERT_EQ(bind(notify_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    }
    void TearDown() override {
        if (server_ > 0) {
            kill(server_, SIGKILL);
            waitpid(server_, nullptr, 0);
        }
        close(notify_);
        fs::remove_all(folder_);
    }

    void start(const std::string& settings) {
        std::ofstream(folder_ / "data" / "ZSYS.INI") << settings;
        server_ = fork();
        ASSERT_GE(server_, 0);
        if (server_ == 0) {
            setenv("NOTIFY_SOCKET", (folder_ / "notify").c_str(), 1);
            int err = open((folder_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 2);
            execl(ORVSRV32_PROGRAM, "orvsrv32", "--data", (folder_ / "data").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    // The next notification, or "" when none came within the bound.
    std::string notification() {
        pollfd p{notify_, POLLIN, 0};
        if (poll(&p, 1, WAIT_LIMIT_MS) != 1)
            return "";
        char buffer[4096];
        ssize_t n = recv(notify_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }

    int stop() {
        kill(server_, SIGTERM);
        int status = 0;
        waitpid(server_, &status, 0);
        server_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string standard_error() {
        std::ifstream in(folder_ / "stderr.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path folder_;
    int notify_ = -1;
    pid_t server_ = 0;
};

TEST_F(ServiceTest, ReadyWhenItsHostsListenAndStoppingAtTheEnd) {
    const int port = free_loopback_port();
    start("[IO]\nPORT = 0\n[HOST]\nMAX = 1\nHOST1 = TCP_IP," + std::to_string(port) + "," +
          std::to_string(free_loopback_port()) + ",5,0,127.0.0.1,0,127.0.0.1\n");
    const std::string ready = notification();
    ASSERT_NE(ready.find("READY=1"), std::string::npos) << ready << standard_error();
    EXPECT_NE(ready.find("STATUS=Serving"), std::string::npos) << ready;
    EXPECT_TRUE(connects(port));

    EXPECT_EQ(stop(), 0);
    EXPECT_NE(notification().find("STOPPING=1"), std::string::npos);
    const std::string journal = standard_error();
    EXPECT_NE(journal.find("<6>Orvik System Server Ver 76.01j starting in '" + (folder_ / "data").string() + "'\n"),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find("<6>orvsrv32: serving\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("<5>271:"), std::string::npos) << journal; // "Log on"
    EXPECT_NE(journal.find("<6>orvsrv32: stopped\n"), std::string::npos) << journal;
}

TEST_F(ServiceTest, AnErrorAtTheOpeningIsAJournalEntryAndTheStatusSaysSo) {
    start("[IO]\nPORT = 0\n[HOST]\nMAX = 1\nHOST1 = SMOKE,1\n");
    const std::string ready = notification();
    EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready << standard_error();
    EXPECT_NE(ready.find("STATUS=Stopped by an error"), std::string::npos) << ready;
    EXPECT_EQ(stop(), 0);
    const std::string journal = standard_error();
    // One line per entry, priority first, the step and the log line's number and text.
    EXPECT_NE(journal.find("<3>[Open Host:] 295:0000000001("), std::string::npos) << journal;
    EXPECT_NE(journal.find("wrong type 'SMOKE'.\"\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("<4>orvsrv32: stopped by an error at the opening"), std::string::npos) << journal;
}

} // namespace
