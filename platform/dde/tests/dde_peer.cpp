// A second process for the DDE tests, on the session bus of its environment.
//
//   dde_peer serve SERVICE    a small server: topic "API"; a poke on "Command" makes the answer
//                             "ECHO " + command, which "Answer" holds (request and advise).
//                             Prints "ready" once the service is registered; ends on SIGTERM.
//   dde_peer advise SERVICE   a client with a hot advise link on "API"/"Answer"; prints "ready"
//                             and then one line "ADVDATA <text>" per advise; ends on SIGTERM.
// Both end when their bus goes away.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dde/dde.h"
#include "platform/event_loop.h"

namespace dde = platform::dde;

namespace {

dde::Instance inst = 0;
std::string answer = "No Answer Ready";
dde::Hsz topic_api = 0, item_command = 0, item_answer = 0;

std::string text_of(dde::Hdata data) {
    std::vector<std::uint8_t> bytes = dde::data_bytes(data);
    std::string text(bytes.begin(), bytes.end());
    return text.substr(0, text.find('\0'));
}

dde::Hdata server_callback(std::uint32_t type, std::uint32_t format, dde::Hconv, dde::Hsz hsz1, dde::Hsz hsz2,
                           dde::Hdata data, std::uintptr_t, std::uintptr_t) {
    switch (type) {
    case dde::XTYP_CONNECT:
        return dde::cmp_string_handles(hsz1, topic_api) == 0;
    case dde::XTYP_POKE:
        if (format != dde::CF_TEXT || dde::cmp_string_handles(hsz2, item_command) != 0)
            return dde::DDE_FNOTPROCESSED;
        answer = "ECHO " + text_of(data);
        dde::post_advise(inst, topic_api, item_answer);
        return dde::DDE_FACK;
    case dde::XTYP_REQUEST:
    case dde::XTYP_ADVREQ:
        if (dde::cmp_string_handles(hsz2, item_answer) != 0)
            return 0;
        return dde::create_data_handle(inst, answer.c_str(), static_cast<std::uint32_t>(answer.size() + 1), 0,
                                       hsz2, dde::CF_TEXT, 0);
    case dde::XTYP_ADVSTART:
        return dde::cmp_string_handles(hsz2, item_answer) == 0;
    default:
        return 0;
    }
}

dde::Hdata client_callback(std::uint32_t type, std::uint32_t, dde::Hconv, dde::Hsz, dde::Hsz, dde::Hdata data,
                           std::uintptr_t, std::uintptr_t) {
    if (type == dde::XTYP_ADVDATA) {
        std::printf("ADVDATA %s\n", text_of(data).c_str());
        std::fflush(stdout);
        return dde::DDE_FACK;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "serve") != 0 && std::strcmp(argv[1], "advise") != 0)) {
        std::fprintf(stderr, "usage: dde_peer serve|advise SERVICE\n");
        return 2;
    }
    bool serve = std::strcmp(argv[1], "serve") == 0;
    std::uint32_t rc = dde::initialize(&inst, serve ? server_callback : client_callback,
                                       serve ? dde::APPCLASS_STANDARD : dde::APPCMD_CLIENTONLY);
    if (rc != dde::DMLERR_NO_ERROR) {
        std::fprintf(stderr, "dde_peer: %s: %s\n", dde::error_name(rc), dde::last_error_text(0).c_str());
        return 1;
    }
    dde::Hsz service = dde::create_string_handle(inst, argv[2]);
    topic_api = dde::create_string_handle(inst, "API");
    item_command = dde::create_string_handle(inst, "Command");
    item_answer = dde::create_string_handle(inst, "Answer");

    bool ready;
    if (serve) {
        ready = dde::name_service(inst, service, dde::DNS_REGISTER);
    } else {
        dde::Hconv conv = dde::connect(inst, service, topic_api);
        ready = conv && dde::client_transaction(nullptr, 0, conv, item_answer, dde::CF_TEXT,
                                                dde::XTYP_ADVSTART, 2000, nullptr);
    }
    if (!ready) {
        std::fprintf(stderr, "dde_peer: %s\n", dde::last_error_text(inst).c_str());
        return 1;
    }
    int code;
    {
        platform::EventLoop loop;
        loop.catch_signals({SIGTERM, SIGINT}, [&](int) { loop.post_quit(0); });
        dde::LoopDriver driver(loop, inst);
        // Without its bus the peer has nothing left to do.
        loop.add_timer(
            100,
            [&] {
                if (dde::get_fd(inst) < 0)
                    loop.post_quit(1);
            },
            true);
        std::printf("ready\n");
        std::fflush(stdout);
        code = loop.run();
    }
    dde::uninitialize(inst);
    return code;
}
