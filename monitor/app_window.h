// The monitor's application window as other programs see it: an untitled local window endpoint
// whose handle the client library gets with NuvraSetHwnd. The monitor polls its printers and
// reads no pushed events, so the messages that arrive (events, WM_USER+5) are taken and dropped,
// on a thread of the window's own.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

namespace platform {
class EventLoop;
}

class AppWindow {
  public:
    AppWindow();
    // Closes the window and ends its thread.
    ~AppWindow();
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    // Opens the window on first use; 0 when it could not be made.
    std::uint64_t handle();

  private:
    std::thread thread_;
    platform::EventLoop* loop_ = nullptr;
    std::uint64_t handle_ = 0;
    bool tried_ = false;
};
