// Shared pieces of the RPC tests: a thread that serves RPC in an EventLoop (as the server's main
// thread does), program numbers of this test process's own, rpcinfo's view of rpcbind, and raw
// ONC RPC messages written byte by byte.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rpc/rpc.h>
#include <unistd.h>

#include "platform/event_loop.h"
#include "platform/rpc/rpc_server.h"

namespace rpctest {

// Program numbers of the local range that no other test process uses at the same time: the
// fixed numbers of the interfaces belong to the real programs.
inline rpcprog_t test_program(int k) {
    return 0x20570000u + (static_cast<rpcprog_t>(getpid()) & 0x7FFFu) * 8u + static_cast<rpcprog_t>(k);
}

// Runs an EventLoop with a LoopWatch on a thread of its own; everything that touches ONC RPC's
// server side runs there through on_loop().
class ServingThread {
  public:
    ServingThread() {
        std::promise<void> ready;
        std::future<void> started = ready.get_future();
        thread_ = std::thread([this, &ready] {
            platform::EventLoop loop;
            platform::rpc::LoopWatch watch(loop);
            loop.set_message_handler([this, &watch](const platform::Message&) {
                std::function<void()> task;
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    task = std::move(tasks_.front());
                    tasks_.pop_front();
                }
                task();
                watch.sync();
            });
            loop_ = &loop;
            ready.set_value();
            loop.run();
            loop_ = nullptr;
        });
        started.wait();
    }
    ~ServingThread() {
        loop_->post_quit(0);
        thread_.join();
    }
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;

    // Runs `task` on the serving thread and waits for it.
    template <typename Task> auto on_loop(Task task) -> decltype(task()) {
        std::packaged_task<decltype(task())()> job(std::move(task));
        auto result = job.get_future();
        {
            std::lock_guard<std::mutex> hold(lock_);
            tasks_.emplace_back([&job] { job(); });
        }
        loop_->post(platform::Message{1, 0, 0, {}});
        return result.get();
    }

  private:
    std::thread thread_;
    platform::EventLoop* loop_ = nullptr;
    std::mutex lock_;
    std::deque<std::function<void()>> tasks_;
};

// `rpcinfo -p` (the portmapper's list) lines of `program` as "proto port", e.g. "tcp 40111".
std::vector<std::string> rpcinfo_entries(rpcprog_t program);

// Big-endian 32-bit words, the unit of XDR.
class Xdr {
  public:
    Xdr& u32(std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<char>((v >> shift) & 0xFF));
        return *this;
    }
    // Variable-length opaque: count, bytes, zero padding to 4.
    Xdr& opaque(const std::string& data) {
        u32(static_cast<std::uint32_t>(data.size()));
        return fixed(data);
    }
    Xdr& fixed(const std::string& data) {
        bytes += data;
        while (bytes.size() % 4 != 0)
            bytes.push_back('\0');
        return *this;
    }
    // A call header with AUTH_NONE credentials and verifier.
    Xdr& call(std::uint32_t xid, rpcprog_t program, rpcvers_t version, std::uint32_t procedure) {
        return u32(xid)
            .u32(0 /* CALL */)
            .u32(2 /* RPC version */)
            .u32(program)
            .u32(version)
            .u32(procedure)
            .u32(0)
            .u32(0)
            .u32(0)
            .u32(0);
    }
    // The TCP record mark of a single, last fragment.
    std::string record() const {
        Xdr mark;
        mark.u32(0x80000000u | static_cast<std::uint32_t>(bytes.size()));
        return mark.bytes + bytes;
    }

    std::string bytes;
};

// A reply as the tests look at it: accepted replies carry accept_stat (0 SUCCESS, 1
// PROG_UNAVAIL, 2 PROG_MISMATCH, 3 PROC_UNAVAIL, 4 GARBAGE_ARGS).
struct Reply {
    bool valid = false;
    std::uint32_t xid = 0;
    bool accepted = false;
    std::uint32_t accept_stat = 0;
};
Reply parse_reply(const std::string& message);

// Raw sockets on loopback with receive time-outs, for bytes ONC RPC's own clients would not send.
int tcp_connect(int port);
int udp_socket();
bool send_all(int fd, const std::string& bytes);
// One TCP record (its fragments joined); empty when the connection ended or nothing came in time.
std::string read_record(int fd, int timeout_ms);
bool connection_ended(int fd, int timeout_ms);
void send_datagram(int fd, int port, const std::string& bytes);
std::string read_datagram(int fd, int timeout_ms);

} // namespace rpctest
