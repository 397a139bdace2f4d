// Calling the system's RPC interfaces with ONC RPC (libtirpc): a binding to a program on a host
// over TCP or UDP, at a known port or through rpcbind, and the calls of the two interfaces through
// the stubs rpcgen generated, with the interfaces' limits applied on the caller's side.
//
// A Client belongs to one thread at a time (ONC RPC client handles are not shared between
// concurrent calls). Its calls block for at most the time-outs given at binding.
#pragma once

#include <cstdint>
#include <string>

#include <rpc/rpc.h>

#include "platform/rpc/rpc_address.h"

namespace platform::rpc {

struct Timeouts {
    int connect_ms = 10000; // the rpcbind query, and the TCP connection to a fixed port
    int call_ms = 25000;    // a whole call: sending, waiting, receiving
    int retry_ms = 1000;    // UDP: the call is sent again after this long without an answer
};

// The port rpcbind on the host at `address` (IPv4, host byte order) has for (program, version)
// over `protocol`: RPC_S_OK, EPT_S_NOT_REGISTERED (no entry) or EPT_S_CANT_PERFORM_OP (rpcbind did
// not answer within timeouts.connect_ms).
int rpcbind_port(std::uint32_t address, Protocol protocol, rpcprog_t program, rpcvers_t version,
                 const Timeouts& timeouts, int* port);

class Client {
  public:
    Client() = default;
    ~Client() { unbind(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Binds to (program, version) on `network_address` ("" = this computer) over `protocol`, at
    // `port`, or, with port 0, at the port rpcbind on that host names. A TCP binding connects
    // here; a UDP binding does not reach the server until the first call. Returns RPC_S_OK or
    // the status (RPC_S_INVALID_NET_ADDR, RPC_S_SERVER_UNAVAILABLE, EPT_S_NOT_REGISTERED,
    // EPT_S_CANT_PERFORM_OP ...); a failed bind leaves the client unbound.
    int bind(const std::string& network_address, Protocol protocol, int port, rpcprog_t program,
             rpcvers_t version, const Timeouts& timeouts = {});
    void unbind();

    bool bound() const { return client_ != nullptr; }
    CLIENT* handle() const { return client_; }
    // The server's port of this binding; 0 when unbound.
    int port() const { return port_; }

  private:
    CLIENT* client_ = nullptr;
    int port_ = 0;
};

// The command procedure. `command` holds `length` bytes; `length` and *size are taken as 16-bit
// values as the interface sends them (a length beyond 32767 turns negative and cannot be sent;
// neither can one beyond NUVRA_COMMAND_MAX: RPC_S_INVALID_BOUND, nothing sent). The answer goes to
// `answer`, never more than its capacity *size (however many bytes the server sent); *size
// becomes the answer's length. *result is the server's 1 (served) or 0 (not served).
int call_command(const Client& client, const char* command, int length, char* answer, int* size,
                 short* result);
// The rebind procedure.
int call_rebind(const Client& client);
// The event procedure. event and unit travel as 16-bit values; `text` is cut to 499 characters
// and sent in the 500-byte array with its zero.
int call_event(const Client& client, int event, int unit, const char* text);

} // namespace platform::rpc
