// CProtocol_netbios: the transport of "NET[,server[,terminal[,LANA]]]" (defaults "ZADOZIV",
// "ZUSER", 0; a LANA starting with "-" tries every LANA in turn). Each session is one NetBIOS
// session from the terminal name to the server name; each command one message, its answer the
// messages up to the one that ends with the answer's zero. Events come as datagrams to the server
// name, which the transport adds as a group name, and are delivered on the NetBIOS layer's thread.
// The control blocks are process-wide: one NET transport at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/protocol.h"

namespace platform {
struct NCB;
}

class CProtocol_netbios : public CProtocol {
public:
    // Reads [PROTOCOL] ANSWER_TIME_OUT and COMMAND_TRYS, finds the LANA and registers the names.
    explicit CProtocol_netbios(const char* parameters);
    ~CProtocol_netbios() override;

    void Begin() override;
    void CommandAnswer(const char* command, int length, char* answer, int size) override;
    void End() override;

    const std::string& ServerName() const { return server_name_; }
    const std::string& TerminalName() const { return terminal_name_; }
    int Lana() const { return lana_; }
    int TimeOutUnits() const { return time_out_units_; }
    std::uint8_t ServerNumber() const { return server_number_; }
    std::uint8_t TerminalNumber() const { return terminal_number_; }

private:
    std::uint8_t OpenNames(bool test_call);
    void CloseNames();
    std::uint8_t RegisterName(const std::string& name, std::uint8_t command);
    void DeleteName(const std::string& name);
    std::uint8_t Call();
    void Exchange(const char* command, int length, char* answer, int size);
    void PostDatagramReceive();
    static void DatagramDone(platform::NCB* ncb);

    std::string server_name_ = "ZADOZIV";
    std::string terminal_name_ = "ZUSER";
    int lana_ = 0;
    bool search_ = false;
    std::vector<int> lanas_;
    std::uint8_t server_number_ = 0;
    std::uint8_t terminal_number_ = 0;
    std::uint8_t session_ = 0;
    int time_out_units_ = 2;
    int command_trys_ = 5;
};

// "NB_SESSION_CLOSED" for a return code, as the transport's messages name them.
const char* NetbiosClientCodeName(std::uint8_t code);
