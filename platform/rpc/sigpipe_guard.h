// libtirpc writes to its sockets with write(), so a peer that went away raises SIGPIPE, which would
// end a program that has not ignored it (the client library lives in such programs). While a
// guard lives, SIGPIPE is blocked on this thread; one raised meanwhile is taken back before the
// mask is restored, and the write fails with EPIPE as it would with the signal ignored.
#pragma once

#include <csignal>
#include <ctime>

#include <pthread.h>

namespace platform::rpc {

class SigpipeGuard {
  public:
    SigpipeGuard() {
        struct sigaction current {};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t old;
        if (pthread_sigmask(SIG_BLOCK, &pipe_, &old) == 0 && !sigismember(&old, SIGPIPE)) active_ = true;
    }
    ~SigpipeGuard() {
        if (!active_) return;
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            timespec zero{};
            sigtimedwait(&pipe_, nullptr, &zero);
        }
        pthread_sigmask(SIG_UNBLOCK, &pipe_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t pipe_{};
    bool active_ = false;
};

} // namespace platform::rpc
