// CProtocol_RPC: the transport of "RPC[,address[,endpoint[,event endpoint[,protocol sequence[,event
// protocol sequence[,network options]]]]]]". Commands are calls of the server's command interface
// (nuvra_command.x); for events the library serves the event interface (nuvra_event.x) itself,
// on a thread of its own, and the server calls it.
//
// "ncacn_ip_tcp" is TCP and "ncadg_ip_udp" UDP; an endpoint is a port number. Without an endpoint
// the server's port is asked of rpcbind on the server's computer, and the event interface listens
// on TCP and UDP at ports registered with rpcbind here. Network options have no counterpart in
// ONC RPC. Every failure is error 2000.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/protocol.h"
#include "platform/rpc/rpc_address.h"
#include "platform/rpc/rpc_client.h"

// The six fields of the connection string's parameters; empty ones hold their defaults.
struct RpcParameters {
    std::string network_address; // "" = this computer
    std::string endpoint;        // "" = ask rpcbind
    std::string event_endpoint;  // "" = all protocol sequences, registered with rpcbind
    std::string protseq;         // "ncacn_ip_tcp"
    std::string event_protseq;   // "ncadg_ip_udp", used with an event endpoint only
    std::string network_options;
};
// Leading blanks before the first field are skipped; each field ends at the next comma, the sixth
// takes the rest. Null: all defaults.
RpcParameters RpcParseParameters(const char* text);

class CRpcEventServer;

class CProtocol_RPC : public CProtocol {
  public:
    struct Programs {
        std::uint32_t command;
        std::uint32_t event;
    };
    // The interfaces' program numbers.
    static Programs DefaultPrograms();
    // Time-outs of the command binding: the connection (with the rpcbind query) and a whole call.
    // A UDP call is sent once and never again: libtirpc's servers keep no replies to resent calls
    // (not in a way that can be freed), so a resent command would be carried out twice.
    struct Timeouts {
        int connect_ms;
        int call_ms;
    };
    static constexpr Timeouts DEFAULT_TIMEOUTS{10000, 25000};

    // Reads the fields and starts the event server (events may arrive before the first session).
    // Tests pass program numbers and time-outs of their own.
    explicit CProtocol_RPC(const char* parameters);
    CProtocol_RPC(const char* parameters, Programs programs, Timeouts timeouts = DEFAULT_TIMEOUTS);
    // Stops the event server, then unbinds; a failure of either is shown in a message box,
    // whatever the message-box switch, and the destruction goes on.
    ~CProtocol_RPC() override;

    // Binds when not bound; sends the rebind request once per transport (until it succeeds).
    void Begin() override;
    // One call of the command procedure; no retry. A failed call makes a fresh binding for the
    // next command. A command longer than the server takes (5000 bytes) is not sent
    // (RPC_S_INVALID_BOUND); at most 32767 answer bytes are asked for, whatever the buffer.
    void CommandAnswer(const char* command, int length, char* answer, int size) override;
    void End() override {}

    const RpcParameters& Parameters() const { return parameters_; }
    bool Bound() const { return bound_; }
    bool RebindPending() const { return rebind_pending_; }
    // The event server's port for a protocol; 0 = not listening there.
    int EventPort(platform::rpc::Protocol protocol) const;

  private:
    void Bind();
    void Unbind();
    // Connects when the binding has no connection yet, then runs the call; the status of the
    // first that fails. A failed call drops the connection.
    template <class Call> int Invoke(Call call);

    RpcParameters parameters_;
    Programs programs_;
    Timeouts timeouts_;
    bool bound_ = false;
    bool rebind_pending_ = true;
    platform::rpc::Protocol protocol_ = platform::rpc::Protocol::tcp;
    int port_ = 0;
    platform::rpc::Client client_;
    std::unique_ptr<CRpcEventServer> events_;
};
