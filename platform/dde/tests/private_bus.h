// A dbus-daemon of the test's own, so that tests never touch the user's session bus. It dies with
// the test process, also when a test aborts.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ddetest {

class PrivateBus {
public:
    bool start() {
        char tmpl[] = "/tmp/nuvra-dde-test.XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        dir_ = tmpl;
        address_ = "unix:path=" + dir_ + "/bus";
        std::string out = dir_ + "/daemon.out";
        std::string address_arg = "--address=" + address_;
        const char* argv[] = {"/usr/bin/dbus-daemon", "--session",       "--nofork", "--nopidfile",
                              address_arg.c_str(),    "--print-address", nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execv(argv[0], const_cast<char* const*>(argv));
            _exit(127);
        }
        if (pid_ < 0)
            return false;
        // The daemon prints its address once it listens; the cap only keeps a broken set-up from hanging.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (read(out).find("unix:") == std::string::npos) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Makes the bus the process's session bus.
    bool start_as_session() {
        if (!start())
            return false;
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        return true;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
        dir_.clear();
    }
    ~PrivateBus() { stop(); }
    const std::string& address() const { return address_; }
    const std::string& dir() const { return dir_; }

private:
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    pid_t pid_ = 0;
    std::string dir_;
    std::string address_;
};

} // namespace ddetest
