// CProtocol_DDE: the transport of "DDE". A DDE client of the server's service "NuvraSys", topic
// "API" (platform/dde, over the D-Bus session bus): each command is poked into "Command" and its
// answer requested from "Answer"; a hot advise link on "Event" brings the server's events.
//
// The DDE instance belongs to the thread that built the transport: commands must come from that
// thread, and events reach the callback only while it is inside a command or serves its messages
// (platform::dde::pump).
#pragma once

#include <cstdint>

#include "api/nvapi32.h"
#include "api/protocol.h"
#include "platform/dde/dde.h"

constexpr int ERROR_DDE_NO_SERVER = 2025;
constexpr int ERROR_DDE_NO_ANSWER = 2026;
constexpr int ERROR_DDE_COMMAND = 2027;
constexpr int DDE_EVENT_BUFFER_SIZE = 520;
constexpr int DDE_ANSWER_TIME_OUT = 2000;

// The DDE error names the messages show, by DMLERR_ code; empty for 0 and unknown codes.
const char* DdeErrorName(std::uint32_t code);

// The library's DDE client base: an instance (client only), the service and topic handles and one
// conversation. The exported callback serves the one current object.
class CDynamicDataExchange {
public:
    CDynamicDataExchange(const char* service, const char* topic, std::uint32_t flags);
    virtual ~CDynamicDataExchange();
    CDynamicDataExchange(const CDynamicDataExchange&) = delete;
    CDynamicDataExchange& operator=(const CDynamicDataExchange&) = delete;

    virtual std::uint32_t LastError();
    // Advise data; true when taken.
    virtual bool DataNotification(std::uint32_t format, platform::dde::Hconv conv, platform::dde::Hsz topic,
                                  platform::dde::Hsz item, platform::dde::Hdata data);

    platform::dde::Hconv Conversation() const { return conversation_; }
    void ConversationEnded() { conversation_ = 0; }
    static CDynamicDataExchange* Current();

protected:
    platform::dde::Instance instance_ = 0;
    platform::dde::Hsz service_ = 0;
    platform::dde::Hsz topic_ = 0;
    platform::dde::Hconv conversation_ = 0;
};

class CProtocol_DDE : public CProtocol, public CDynamicDataExchange {
public:
    explicit CProtocol_DDE(const char* parameters);
    ~CProtocol_DDE() override;

    // Connects unless a conversation is open, and starts the advise link on "Event".
    void Begin() override;
    // One poke and one request; no retry. Without a conversation: an empty answer and no error.
    void CommandAnswer(const char* command, int length, char* answer, int size) override;
    // The conversation stays open between sessions.
    void End() override {}
    // The event handler: "EVENT <h> <n> <text>" on "Event" delivered as (h, n - 1, text).
    bool DataNotification(std::uint32_t format, platform::dde::Hconv conv, platform::dde::Hsz topic,
                          platform::dde::Hsz item, platform::dde::Hdata data) override;

    int AnswerTimeOut() const { return answer_time_out_; }

private:
    int answer_time_out_ = DDE_ANSWER_TIME_OUT;
    platform::dde::Hsz command_ = 0;
    platform::dde::Hsz answer_ = 0;
    platform::dde::Hsz event_ = 0;
    char event_buffer_[DDE_EVENT_BUFFER_SIZE] = {};
};

// The DDE callback of the library's instance (exported; applications do not call it). Advise data
// goes to the current object (result DDE_FACK when taken); a disconnect ends its conversation.
extern "C" NVAPI32_EXPORT std::uint32_t _DdeCallBack(std::uint32_t type, std::uint32_t format, std::uint32_t conv,
                                                     std::uint32_t hsz1, std::uint32_t hsz2, std::uint32_t data,
                                                     std::uintptr_t data1, std::uintptr_t data2);
