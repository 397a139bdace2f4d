#include "api/netbios.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "api/nuvra_error.h"
#include "api/nvapi_state.h"
#include "common/profile.h"
#include "platform/netbios/netbios.h"

using namespace platform;

namespace {

constexpr std::size_t NAME_TEXT_MAX = 14;
constexpr int LANA_LIST_MAX = 100;
constexpr int DATAGRAM_BUFFER_SIZE = 520;
constexpr int HANG_UP_POLL_MS = 10;
constexpr int HANG_UP_POLLS_PER_UNIT = 50;

constexpr auto DATAGRAM_END_WAIT = std::chrono::seconds(5);

// Process-wide: the session control block, the datagram control block and its buffer, and the
// transport the datagram routine serves. served_lock guards served, the datagram block and the
// count of posted datagram receives whose routine has not finished: a transport that ends waits
// for that count to reach 0, so the routine never runs on a block the next transport reuses.
NCB session_ncb;
NCB datagram_ncb;
unsigned char datagram_buffer[DATAGRAM_BUFFER_SIZE + 1];
std::mutex served_lock;
std::condition_variable datagram_idle;
int datagrams_posted = 0;
CProtocol_netbios* served = nullptr;

void SetName(std::uint8_t* field, const std::string& name) {
    std::memset(field, 0, NCBNAMSZ);
    std::memcpy(field, name.data(), std::min(name.size(), NCBNAMSZ - 1));
    field[NCBNAMSZ - 1] = 0x80;
}

NCB Make(std::uint8_t command, int lana) {
    NCB n{};
    n.ncb_command = command;
    n.ncb_lana_num = static_cast<std::uint8_t>(lana);
    return n;
}

// The session is gone already: what a hang-up wants.
bool SessionGone(std::uint8_t code) {
    return code == NB_SESSION_CLOSED || code == NB_ILLEGAL_LSN || code == NB_SESSION_ENDED_ABNORMALLY;
}

// One field up to the next comma.
const char* Field(const char* p, std::string* out) {
    const char* end = std::strchr(p, ',');
    if (!end)
        end = p + std::strlen(p);
    out->assign(p, static_cast<std::size_t>(end - p));
    return *end ? end + 1 : end;
}

} // namespace

const char* NetbiosClientCodeName(std::uint8_t code) {
    return code == NB_ILLEGAL_LSN ? "NB_ILLEGAL_LSN, incorrect server name" : netbios_return_name(code);
}

CProtocol_netbios::CProtocol_netbios(const char* parameters) {
    const std::string file = ApiSettingsPath();
    time_out_units_ = ProfileGetInt("PROTOCOL", "ANSWER_TIME_OUT", 1300, file) / 500;
    command_trys_ = ProfileGetInt("PROTOCOL", "COMMAND_TRYS", 5, file);
    if (parameters) {
        const char* p = parameters;
        while (*p == ' ' || *p == '\t')
            ++p;
        std::string field;
        if (*p) {
            p = Field(p, &field);
            server_name_ = field;
        }
        if (*p) {
            p = Field(p, &field);
            terminal_name_ = field;
        }
        if (*p) {
            Field(p, &field);
            search_ = !field.empty() && field[0] == '-';
            if (!search_)
                lana_ = std::atoi(field.c_str());
        }
    }

    LanaEnum list{};
    NCB n = Make(NCBENUM, 0);
    n.ncb_buffer = reinterpret_cast<unsigned char*>(&list);
    n.ncb_length = sizeof list;
    if (std::uint8_t code = Netbios(&n); code != NB_OK)
        NV_RAISE(2127, "Error in NET connection: '%02x':'%s'.", code, NetbiosClientCodeName(code));
    std::string numbers;
    for (int i = 0; i < list.length && i < LANA_LIST_MAX; ++i) {
        lanas_.push_back(list.lana[i]);
        numbers += (i ? "," : "") + std::to_string(list.lana[i]);
    }
    if (search_ && !lanas_.empty())
        lana_ = lanas_[0];
    bool present = false;
    for (int l : lanas_)
        present = present || l == lana_;
    if (!present)
        NV_RAISE(ERROR_GENERIC,
                 "Error in NET connection, Lana_num '%d' not Present, change x in NET,ZADOZIV,ZUSER,x to one of '%s'",
                 lana_, numbers.c_str());

    if (!search_) {
        OpenNames(false);
        return;
    }
    std::uint8_t code = NB_NO_RESOURCE_AVAILABLE;
    for (int l : lanas_) {
        lana_ = l;
        code = OpenNames(true);
        if (code == NB_OK)
            return;
        CloseNames();
    }
    NV_RAISE(2127, "Error in NET connection: '%02x':'%s'.", code, NetbiosClientCodeName(code));
}

CProtocol_netbios::~CProtocol_netbios() {
    try {
        CloseNames();
    } catch (const CXNuvraError& e) {
        ApiErrorTrace(e);
        ApiMessageBox(e.text.c_str());
    }
}

std::uint8_t CProtocol_netbios::OpenNames(bool test_call) {
    NCB n = Make(NCBRESET, lana_);
    if (Netbios(&n) != NB_OK)
        NV_RAISE(ERROR_GENERIC, "Error in NET connection, Netbios not Present or Setup is incorrect, If you are "
                                "running NT or Win 95, check network settings.");
    server_number_ = RegisterName(server_name_, NCBADDGRNAME);
    if (server_number_ == 0 && server_name_.size() <= NAME_TEXT_MAX)
        NV_RAISE(2120, "Settings for NET has incorrect Server name or too long name '%s'.", server_name_.c_str());
    terminal_number_ = RegisterName(terminal_name_, NCBADDNAME);
    if (terminal_number_ == 0 && terminal_name_.size() <= NAME_TEXT_MAX) {
        if (server_number_)
            DeleteName(server_name_);
        server_number_ = 0;
        NV_RAISE(2121, "Settings for NET has incorrect Terminal name or too long name '%s'.", terminal_name_.c_str());
    }
    std::memset(&session_ncb, 0, sizeof session_ncb);
    {
        std::lock_guard<std::mutex> guard(served_lock);
        served = this;
        PostDatagramReceive();
    }
    session_ = 0;
    if (!test_call)
        return NB_OK;
    const std::uint8_t code = Call();
    End();
    return code;
}

// Stops the event delivery, ends what is under way and deletes the names.
void CProtocol_netbios::CloseNames() {
    {
        std::lock_guard<std::mutex> guard(served_lock);
        if (served == this)
            served = nullptr;
    }
    for (NCB* pending : {&datagram_ncb, &session_ncb}) {
        if (ncb_completion(pending) != NB_COMMAND_PENDING)
            continue;
        NCB cancel = Make(NCBCANCEL, pending->ncb_lana_num);
        cancel.ncb_buffer = reinterpret_cast<unsigned char*>(pending);
        Netbios(&cancel);
    }
    {
        // A layer shut down under a transport drops its routines: after the wait none is due.
        std::unique_lock<std::mutex> lock(served_lock);
        if (!datagram_idle.wait_for(lock, DATAGRAM_END_WAIT, [] { return datagrams_posted == 0; }))
            datagrams_posted = 0;
    }
    if (session_) {
        NCB n = Make(NCBHANGUP, lana_);
        n.ncb_lsn = session_;
        Netbios(&n);
        session_ = 0;
    }
    const std::uint8_t terminal = terminal_number_;
    const std::uint8_t server = server_number_;
    terminal_number_ = 0;
    server_number_ = 0;
    if (terminal)
        DeleteName(terminal_name_);
    if (server)
        DeleteName(server_name_);
}

// A name of 15 characters or more is not registered: number 0 and no error.
std::uint8_t CProtocol_netbios::RegisterName(const std::string& name, std::uint8_t command) {
    if (name.size() > NAME_TEXT_MAX)
        return 0;
    DeleteName(name);
    NCB n = Make(command, lana_);
    SetName(n.ncb_name, name);
    return Netbios(&n) == NB_OK ? n.ncb_num : 0;
}

void CProtocol_netbios::DeleteName(const std::string& name) {
    struct {
        SessionHeader header;
        SessionBuffer sessions[64];
    } status{};
    NCB n = Make(NCBSSTAT, lana_);
    SetName(n.ncb_name, name);
    n.ncb_buffer = reinterpret_cast<unsigned char*>(&status);
    n.ncb_length = sizeof status;
    const std::uint8_t code = Netbios(&n);
    if ((code == NB_OK || code == NB_MESSAGE_INCOMPLETE) && status.header.num_sess > 0)
        NV_RAISE(ERROR_GENERIC, "Error in Delete Name '%s', Sessions: '%d'.", name.c_str(), status.header.num_sess);
    n = Make(NCBDELNAME, lana_);
    SetName(n.ncb_name, name);
    Netbios(&n);
}

std::uint8_t CProtocol_netbios::Call() {
    session_ncb = Make(NCBCALL, lana_);
    SetName(session_ncb.ncb_callname, server_name_);
    SetName(session_ncb.ncb_name, terminal_name_);
    session_ncb.ncb_rto = static_cast<std::uint8_t>(time_out_units_);
    session_ncb.ncb_sto = static_cast<std::uint8_t>(time_out_units_);
    const std::uint8_t code = Netbios(&session_ncb);
    if (code == NB_OK)
        session_ = session_ncb.ncb_lsn;
    return code;
}

void CProtocol_netbios::Begin() {
    if (ncb_completion(&session_ncb) == NB_COMMAND_PENDING) {
        for (int i = 0; i < time_out_units_ * HANG_UP_POLLS_PER_UNIT; ++i) {
            if (ncb_completion(&session_ncb) != NB_COMMAND_PENDING)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(HANG_UP_POLL_MS));
        }
        if (ncb_completion(&session_ncb) == NB_COMMAND_PENDING)
            NV_RAISE(2123, "Error in NET connection: Wait for completion failed, time out");
        const std::uint8_t code = session_ncb.ncb_retcode;
        if (code != NB_OK && !SessionGone(code))
            NV_RAISE(2124, "Error in NET connection: '%02x':'%s'.", code, NetbiosClientCodeName(code));
    }
    if (std::uint8_t code = Call(); code != NB_OK)
        NV_RAISE(2122, "Error in NET connection: '%02x':'%s'.", code, NetbiosClientCodeName(code));
}

void CProtocol_netbios::End() {
    if (ncb_completion(&session_ncb) == NB_COMMAND_PENDING)
        return;
    session_ncb = Make(NCBHANGUP | ASYNCH, lana_);
    session_ncb.ncb_lsn = session_;
    session_ = 0;
    Netbios(&session_ncb);
}

// An answer may come in several messages (the server sends long ones in pieces): messages are
// joined until one ends with the zero. Bytes beyond `size` are read and dropped up to that zero,
// so that they never pass for the next command's answer.
void CProtocol_netbios::Exchange(const char* command, int length, char* answer, int size) {
    answer[0] = '\0';
    NCB n = Make(NCBSEND, lana_);
    n.ncb_lsn = session_;
    n.ncb_buffer = reinterpret_cast<unsigned char*>(const_cast<char*>(command));
    n.ncb_length = static_cast<std::uint16_t>(length);
    if (std::uint8_t code = Netbios(&n); code != NB_OK)
        NV_RAISE(2124, "Error in NET connection: '%02x':'%s'.", code, NetbiosClientCodeName(code));
    int got = 0;
    bool overflow = false;
    char scratch[4096];
    for (;;) {
        char* into = overflow ? scratch : answer + got;
        const int room = overflow ? static_cast<int>(sizeof scratch) : size - got;
        n = Make(NCBRECV, lana_);
        n.ncb_lsn = session_;
        n.ncb_buffer = reinterpret_cast<unsigned char*>(into);
        n.ncb_length = static_cast<std::uint16_t>(std::min(room, 0xFFFF));
        const std::uint8_t code = Netbios(&n);
        if (code != NB_OK && code != NB_MESSAGE_INCOMPLETE) {
            answer[std::min(got, size - 1)] = '\0';
            NV_RAISE(2124, "Error in NET connection: '%02x':'%s'.", code, NetbiosClientCodeName(code));
        }
        const int placed = n.ncb_length;
        const bool ends = code == NB_OK && (placed == 0 || into[placed - 1] == '\0');
        if (!overflow) {
            got += placed;
            if (got >= size && !ends)
                overflow = true;
        }
        if (ends)
            break;
    }
    answer[got < size ? got : size - 1] = '\0';
    if (overflow)
        NV_RAISE(2124, "Error in NET connection: '%02x':'%s'.", NB_MESSAGE_INCOMPLETE,
                 NetbiosClientCodeName(NB_MESSAGE_INCOMPLETE));
}

void CProtocol_netbios::CommandAnswer(const char* command, int length, char* answer, int size) {
    for (int failures = 0;;) {
        try {
            Exchange(command, length, answer, size);
            return;
        } catch (const CXNuvraError&) {
            if (++failures >= command_trys_)
                throw;
        }
        End();
        Begin();
    }
}

// With served_lock held. An accepted receive always completes through DatagramDone.
void CProtocol_netbios::PostDatagramReceive() {
    datagram_ncb = Make(NCBDGRECV | ASYNCH, lana_);
    datagram_ncb.ncb_num = server_number_;
    datagram_ncb.ncb_buffer = datagram_buffer;
    datagram_ncb.ncb_length = DATAGRAM_BUFFER_SIZE;
    datagram_ncb.ncb_post = DatagramDone;
    if (Netbios(&datagram_ncb) == NB_OK)
        ++datagrams_posted;
}

// On the layer's completion thread. "EVENT <high> <n> <text>": high 0 or n 0 is dropped.
void CProtocol_netbios::DatagramDone(NCB* ncb) {
    std::lock_guard<std::mutex> guard(served_lock);
    --datagrams_posted;
    datagram_idle.notify_all();
    if (!served || ncb->ncb_retcode == NB_COMMAND_CANCELED || ncb->ncb_retcode == NB_NAME_DELETED)
        return;
    if (ncb->ncb_retcode == NB_OK) {
        datagram_buffer[std::min<int>(ncb->ncb_length, DATAGRAM_BUFFER_SIZE)] = '\0';
        const char* text = reinterpret_cast<const char*>(datagram_buffer);
        const char* first = std::strchr(text, ' ');
        const int high = first ? std::atoi(first + 1) : 0;
        const char* second = first ? std::strchr(first + 1, ' ') : nullptr;
        const int n = second ? std::atoi(second + 1) : 0;
        const char* third = second ? std::strchr(second + 1, ' ') : nullptr;
        if (high != 0 && n != 0 && third)
            ApiDeliverEvent(high, n - 1, third + 1);
    }
    served->PostDatagramReceive();
}
