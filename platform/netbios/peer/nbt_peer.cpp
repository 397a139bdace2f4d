// nbt_peer: a NetBIOS node in a process of its own, run step by step from its command line, for
// tests that need a second process and for looking at the layer's traffic by hand.
//
//   nbt_peer [-l LANA] [-k KEEPALIVE_MS] STEP...
//     reset                  reset the LANA (always the first step that needs it)
//     unique NAME            add NAME as a unique name
//     group NAME             add NAME as a group name
//     listen NAME            wait for a caller of NAME: the session of the following steps
//     call NAME FROM         call NAME from the name FROM
//     send TEXT              send TEXT and its terminating zero
//     recv                   receive one message, print "received TEXT"
//     echo COUNT             COUNT times: receive a message, answer "echo:" + its text
//     hangup                 hang up the session
//     dgsend FROM TO TEXT    send TEXT and its terminating zero as a datagram
//     dgrecv NAME            receive one datagram for NAME, print "datagram SENDER TEXT"
//     ready                  print "ready"
//     sleep MS               wait MS milliseconds
// -l picks the LANA (0); -k the idle time after which a session sends a keep-alive (60000 ms).
// Names are written as the system writes them: the text, zero bytes, 0x80 in the last byte.
// The LANA map and ports come from NUVRA_NETBIOS_LANAS and NUVRA_NETBIOS_PORTS. A failing step
// prints "error STEP CODE NAME" and ends the program with status 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/netbios/netbios.h"

namespace {

using namespace platform;

std::uint8_t lana = 0;
std::uint8_t lsn = 0;
std::map<std::string, std::uint8_t> numbers;

void name(const std::string& text, std::uint8_t* out) {
    std::memset(out, 0, NCBNAMSZ);
    std::memcpy(out, text.data(), std::min<std::size_t>(text.size(), 15));
    out[15] = 0x80;
}

std::string printable(const unsigned char* data, std::size_t size) {
    std::string s(reinterpret_cast<const char*>(data), size);
    const std::size_t zero = s.find('\0');
    return zero == std::string::npos ? s : s.substr(0, zero);
}

[[noreturn]] void fail(const std::string& step, std::uint8_t code) {
    std::printf("error %s %02x %s\n", step.c_str(), code, netbios_return_name(code));
    std::fflush(stdout);
    std::exit(1);
}

std::uint8_t run(NCB* n, const std::string& step) {
    n->ncb_lana_num = lana;
    const std::uint8_t code = Netbios(n);
    if (code != NB_OK)
        fail(step, code);
    return code;
}

std::string receive_text(const std::string& step) {
    std::vector<unsigned char> buffer(65535);
    NCB n{};
    n.ncb_command = NCBRECV;
    n.ncb_lsn = lsn;
    n.ncb_buffer = buffer.data();
    n.ncb_length = static_cast<std::uint16_t>(buffer.size());
    run(&n, step);
    return printable(buffer.data(), n.ncb_length);
}

void send_text(const std::string& text, const std::string& step) {
    std::string data = text;
    data.push_back('\0');
    NCB n{};
    n.ncb_command = NCBSEND;
    n.ncb_lsn = lsn;
    n.ncb_buffer = reinterpret_cast<unsigned char*>(data.data());
    n.ncb_length = static_cast<std::uint16_t>(data.size());
    run(&n, step);
}

int usage() {
    std::fprintf(stderr, "usage: nbt_peer [-l LANA] [-k KEEPALIVE_MS] STEP... (see the source's opening comment)\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t i = 0;
    NetbiosSettings settings;
    for (; i + 1 < args.size() && (args[i] == "-l" || args[i] == "-k"); i += 2) {
        if (args[i] == "-l")
            lana = static_cast<std::uint8_t>(std::atoi(args[i + 1].c_str()));
        else
            settings.keepalive_ms = std::atoi(args[i + 1].c_str());
    }
    if (const std::string error = netbios_configure(settings); !error.empty()) {
        std::fprintf(stderr, "nbt_peer: %s\n", error.c_str());
        return 2;
    }
    const auto arg = [&](std::size_t k) -> const std::string& {
        if (i + k >= args.size()) {
            std::exit(usage());
        }
        return args[i + k];
    };
    for (; i < args.size(); ++i) {
        const std::string& step = args[i];
        NCB n{};
        if (step == "reset") {
            n.ncb_command = NCBRESET;
            run(&n, step);
        } else if (step == "unique" || step == "group") {
            n.ncb_command = step == "unique" ? NCBADDNAME : NCBADDGRNAME;
            name(arg(1), n.ncb_name);
            run(&n, step);
            numbers[arg(1)] = n.ncb_num;
            ++i;
        } else if (step == "listen") {
            n.ncb_command = NCBLISTEN;
            name(arg(1), n.ncb_name);
            n.ncb_callname[0] = '*';
            run(&n, step);
            lsn = n.ncb_lsn;
            ++i;
        } else if (step == "call") {
            n.ncb_command = NCBCALL;
            name(arg(1), n.ncb_callname);
            name(arg(2), n.ncb_name);
            run(&n, step);
            lsn = n.ncb_lsn;
            i += 2;
        } else if (step == "send") {
            send_text(arg(1), step);
            ++i;
        } else if (step == "recv") {
            std::printf("received %s\n", receive_text(step).c_str());
        } else if (step == "echo") {
            for (int k = std::atoi(arg(1).c_str()); k > 0; --k)
                send_text("echo:" + receive_text(step), step);
            ++i;
        } else if (step == "hangup") {
            n.ncb_command = NCBHANGUP;
            n.ncb_lsn = lsn;
            run(&n, step);
        } else if (step == "dgsend") {
            std::string data = arg(3);
            data.push_back('\0');
            n.ncb_command = NCBDGSEND;
            n.ncb_num = numbers[arg(1)];
            name(arg(2), n.ncb_callname);
            n.ncb_buffer = reinterpret_cast<unsigned char*>(data.data());
            n.ncb_length = static_cast<std::uint16_t>(data.size());
            run(&n, step);
            i += 3;
        } else if (step == "dgrecv") {
            unsigned char buffer[520];
            n.ncb_command = NCBDGRECV;
            n.ncb_num = numbers[arg(1)];
            n.ncb_buffer = buffer;
            n.ncb_length = sizeof buffer;
            run(&n, step);
            std::printf("datagram %s %s\n", printable(n.ncb_callname, 15).c_str(),
                        printable(buffer, n.ncb_length).c_str());
            ++i;
        } else if (step == "ready") {
            std::printf("ready\n");
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg(1).c_str())));
            ++i;
        } else {
            return usage();
        }
        std::fflush(stdout);
    }
    return 0;
}
