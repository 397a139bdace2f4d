#include "monitor/app_window.h"

#include <future>

#include "platform/event_loop.h"
#include "platform/window_endpoint.h"

AppWindow::AppWindow() = default;

AppWindow::~AppWindow() {
    if (thread_.joinable()) {
        loop_->post_quit(0);
        thread_.join();
    }
}

std::uint64_t AppWindow::handle() {
    if (tried_) return handle_;
    tried_ = true;
    std::promise<std::pair<platform::EventLoop*, std::uint64_t>> opened;
    auto result = opened.get_future();
    thread_ = std::thread([opened = std::move(opened)]() mutable {
        platform::EventLoop loop;
        platform::WindowEndpoint window(loop, [](const platform::Message&, std::string*) { return 0; });
        loop.set_message_handler([](const platform::Message&) {});
        if (window.open("") != platform::EndpointStatus::ok) {
            opened.set_value({nullptr, 0});
            return;
        }
        opened.set_value({&loop, window.handle()});
        loop.run();
        window.close();
    });
    auto [loop, handle] = result.get();
    if (!loop) {
        thread_.join();
        return 0;
    }
    loop_ = loop;
    handle_ = handle;
    return handle_;
}
