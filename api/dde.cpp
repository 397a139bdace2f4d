#include "api/dde.h"

#include <cstdlib>
#include <cstring>

#include "api/nuvra_error.h"
#include "api/nvapi_state.h"
#include "api/profile.h"

namespace dde = platform::dde;

namespace {

const char* const SERVICE = "NuvraSys";
const char* const TOPIC = "API";

// One DDE transport at a time.
CDynamicDataExchange* current = nullptr;

void show(const char* what, dde::Instance instance) {
    char text[ERROR_STRING_MAX];
    std::snprintf(text, sizeof text, "DDE: %s failed, due to '%s'", what, DdeErrorName(dde::get_last_error(instance)));
    ApiMessageBox(text);
}

// The number after the blank at or after *p; *p moves past it. 0 when there is no blank.
int number_after_blank(const char** p) {
    const char* blank = std::strchr(*p, ' ');
    if (!blank) return 0;
    char* end = nullptr;
    long n = std::strtol(blank + 1, &end, 10);
    *p = end;
    return static_cast<int>(n);
}

} // namespace

const char* DdeErrorName(std::uint32_t code) {
    static const char* const names[] = {
        "ADVACKTIMEOUT",
        "BUSY",
        "DATAACKTIMEOUT",
        "DMLERR_DLL_NOT_INITIALZIED",
        "DMLERR_DLL_USAGE",
        "DMLERR_EXECACKTIMEOUT",
        "DMLERR_INVALIDPARAMETER",
        "DMLERR_LOW_MEMORY",
        "DMLERR_MEMORY_ERROR",
        "DMLERR_NOTPROCESSED",
        "DMLERR_NO_CONV_ESTABLISHED",
        "DMLERR_POKEACKTIMEOUT",
        "DMLERR_POSTMSG_FAILED",
        "DMLERR_REENTRANCY",
        "DMLERR_SERVER_DIED",
        "DMLERR_SYS_ERROR",
        "DMLERR_UNADVACKTIMEOUT",
        "DMLERR_UNFOUND_QUEUE_ID",
    };
    if (code < dde::DMLERR_ADVACKTIMEOUT || code > dde::DMLERR_UNFOUND_QUEUE_ID) return "";
    return names[code - dde::DMLERR_ADVACKTIMEOUT];
}

// ---- CDynamicDataExchange ----

CDynamicDataExchange::CDynamicDataExchange(const char* service, const char* topic, std::uint32_t flags) {
    // Failures leave the handles 0; the first connect then fails.
    if (dde::initialize(&instance_, _DdeCallBack, flags) == dde::DMLERR_NO_ERROR) {
        service_ = dde::create_string_handle(instance_, service);
        topic_ = dde::create_string_handle(instance_, topic);
    } else {
        ApiTrace("DDE: %s", dde::last_error_text(0).c_str());
        instance_ = 0;
    }
    current = this;
}

CDynamicDataExchange::~CDynamicDataExchange() {
    if (instance_) {
        if (conversation_ && !dde::disconnect(conversation_)) show("disconnect", instance_);
        if (service_ && !dde::free_string_handle(instance_, service_)) show("free service handle", instance_);
        if (topic_ && !dde::free_string_handle(instance_, topic_)) show("free topic handle", instance_);
        if (!dde::uninitialize(instance_)) show("uninitialize", instance_);
    }
    if (current == this) current = nullptr;
}

CDynamicDataExchange* CDynamicDataExchange::Current() {
    return current;
}

std::uint32_t CDynamicDataExchange::LastError() {
    return dde::get_last_error(instance_);
}

bool CDynamicDataExchange::DataNotification(std::uint32_t, dde::Hconv, dde::Hsz, dde::Hsz, dde::Hdata) {
    return false;
}

extern "C" std::uint32_t _DdeCallBack(std::uint32_t type, std::uint32_t format, std::uint32_t conv, std::uint32_t hsz1,
                                      std::uint32_t hsz2, std::uint32_t data, std::uintptr_t, std::uintptr_t) {
    switch (type) {
    case dde::XTYP_ADVDATA:
        return current && current->DataNotification(format, conv, hsz1, hsz2, data) ? dde::DDE_FACK : 0;
    case dde::XTYP_DISCONNECT:
        if (current) current->ConversationEnded();
        return 0;
    default:
        return 0;
    }
}

// ---- CProtocol_DDE ----

CProtocol_DDE::CProtocol_DDE(const char*) : CDynamicDataExchange(SERVICE, TOPIC, dde::APPCMD_CLIENTONLY) {
    answer_time_out_ = ProfileGetInt("PROTOCOL", "ANSWER_TIME_OUT", DDE_ANSWER_TIME_OUT, ApiSettingsPath());
    if (answer_time_out_ < 0) answer_time_out_ = DDE_ANSWER_TIME_OUT;
    command_ = dde::create_string_handle(instance_, "Command");
    answer_ = dde::create_string_handle(instance_, "Answer");
    event_ = dde::create_string_handle(instance_, "Event");
}

CProtocol_DDE::~CProtocol_DDE() {
    if (!instance_) return;
    if (conversation_) {
        std::uint32_t id = 0;
        dde::client_transaction(nullptr, 0, conversation_, event_, dde::CF_TEXT, dde::XTYP_ADVSTOP,
                                dde::TIMEOUT_ASYNC, &id);
    }
    for (dde::Hsz h : {command_, answer_, event_})
        if (h && !dde::free_string_handle(instance_, h)) show("free item handle", instance_);
}

void CProtocol_DDE::Begin() {
    // A disconnect notice that came while the thread served nothing is taken first, so that a
    // server that ended the conversation is connected to again now.
    if (conversation_) dde::pump(0);
    if (conversation_) return;
    conversation_ = dde::connect(instance_, service_, topic_);
    if (!conversation_) {
        if (!instance_) ApiTrace("DDE: %s", dde::last_error_text(0).c_str());
        NV_RAISE(ERROR_DDE_NO_SERVER, "Error in DDE communication, Probably no program running as server");
    }
    std::uint32_t id = 0;
    dde::client_transaction(nullptr, 0, conversation_, event_, dde::CF_TEXT, dde::XTYP_ADVSTART | dde::XTYPF_ACKREQ,
                            dde::TIMEOUT_ASYNC, &id);
}

void CProtocol_DDE::CommandAnswer(const char* command, int length, char* answer, int size) {
    if (size > 0) answer[0] = '\0';
    if (!conversation_) return;
    std::uint32_t result = 0;
    const auto timeout = static_cast<std::uint32_t>(answer_time_out_);
    if (!dde::client_transaction(command, static_cast<std::uint32_t>(length > 0 ? length : 0), conversation_,
                                 command_, dde::CF_TEXT, dde::XTYP_POKE, timeout, &result))
        NV_RAISE(ERROR_DDE_COMMAND, "Error in DDE transaction Command Answer, Command failed, due to '%s'",
                 DdeErrorName(LastError()));
    dde::Hdata data =
        dde::client_transaction(nullptr, 0, conversation_, answer_, dde::CF_TEXT, dde::XTYP_REQUEST, timeout, &result);
    if (!data)
        NV_RAISE(ERROR_DDE_NO_ANSWER, "Error in DDE transaction Command Answer, No answer, due to '%s'",
                 DdeErrorName(LastError()));
    if (size > 0) {
        std::uint32_t n = dde::get_data(data, answer, static_cast<std::uint32_t>(size), 0);
        // An answer as long as the buffer keeps its last byte for the zero.
        answer[n < static_cast<std::uint32_t>(size) ? n : size - 1] = '\0';
    }
    if (!dde::free_data_handle(data))
        NV_RAISE(ERROR_GENERIC, "Error in DDE transaction Command Answer, can't free data handle '%s'",
                 DdeErrorName(LastError()));
}

bool CProtocol_DDE::DataNotification(std::uint32_t, dde::Hconv conv, dde::Hsz, dde::Hsz item, dde::Hdata data) {
    if (conv != conversation_ || dde::cmp_string_handles(item, event_) != 0) return false;
    std::uint32_t n = dde::get_data(data, event_buffer_, DDE_EVENT_BUFFER_SIZE - 1, 0);
    event_buffer_[n] = '\0';
    const char* p = event_buffer_;
    const int high = number_after_blank(&p);
    if (high == 0) return true;
    const int low = number_after_blank(&p);
    if (low == 0) return true;
    const char* blank = std::strchr(p, ' ');
    if (!blank) return true;
    ApiDeliverEvent(high, low - 1, blank + 1);
    return true;
}
