// NetBIOS through network control blocks (NCB), carried over NetBIOS-over-TCP (RFC 1001/1002,
// B node): sessions on TCP, datagrams and name queries on UDP.
//
// Each process has its own NetBIOS environment: its names, sessions and commands on each LANA.
// LANAs are configured network attachments (netbios_configure(); by default LANA 0 is loopback,
// 127.0.0.1 with broadcast 127.255.255.255). Processes and hosts meet on the wire only:
//   - names are found with a name query broadcast to the LANA's broadcast address on the name
//     port, or in an LMHOSTS file; every process that added a name answers for it;
//   - a call connects to the owner's address on the session port, where the process with
//     listens binds its listener (on the LANA's address, when its first listen is posted);
//   - datagrams go to the LANA's broadcast address on the datagram port, which every process
//     binds with address reuse, so a group datagram reaches every process that added the group
//     name; a unique name owned elsewhere gets its datagram sent to the owner's address.
// Names are not defended on the network: two processes may hold the same unique name.
//
// Commands. Netbios() runs the command in ncb_command:
//   - synchronously: returns when the command is complete, with its return code (also in
//     ncb_retcode and ncb_cmd_cplt);
//   - with ASYNCH added: returns NB_OK when the command was accepted, with ncb_retcode and
//     ncb_cmd_cplt = NB_COMMAND_PENDING. The command may complete at any moment after, even before
//     Netbios() returns; then ncb_retcode and ncb_cmd_cplt hold the result (read ncb_cmd_cplt from
//     another thread with ncb_completion()), and the NCB's post routine is called on the layer's
//     completion thread, or else its event is set. A command refused at once (bad parameters, an
//     unknown session, a LANA not reset, ...) returns its code, with both fields set, and calls
//     and sets nothing.
// The NCB and its buffer belong to the layer until the command completes. Post routines run one
// at a time, in completion order, never on a thread that called Netbios(); they may call
// Netbios(), synchronously too. While a receive-datagram post routine runs, the LANA's datagrams
// wait in the socket, so a routine that posts its receive again loses none.
//
// Commands and fields:
//   NCBRESET     ncb_lana_num; ncb_lsn 0: (re)start the LANA with ncb_callname[0] sessions and
//                ncb_callname[2] names (0 = 64 each, at most 254); any other ncb_lsn: free it.
//                Either way every session, name and command of this process on the LANA ends
//                first (commands with NB_COMMAND_CANCELED). Every other command but NCBENUM
//                needs a reset LANA (else NB_ENVIRONMENT_UNDEFINED_RESET_REQUIRED).
//   NCBENUM      ncb_buffer/ncb_length: a LanaEnum (count, then the LANA numbers).
//   NCBADDNAME, NCBADDGRNAME  ncb_name -> ncb_num (1..254). A name starting with 0 or '*' is
//                illegal; a name already in the table gives NB_DUPLICATE_LOCAL_NAME.
//   NCBDELNAME   ncb_name. With sessions still open the name is marked for deletion and the
//                command returns NB_NAME_HAS_ACTIVE_SESSIONS; it goes with its last session.
//                Listens and datagram receives on the name end with NB_NAME_DELETED.
//   NCBSSTAT     ncb_name ('*' first: every name) -> a SessionHeader and SessionBuffer records.
//   NCBCANCEL    ncb_buffer = the NCB to cancel; it ends with NB_COMMAND_CANCELED. Cancelling a
//                send or a call ends the session. NB_CMD_NOT_VALID_TO_CANCEL for commands that
//                never wait, NB_CMD_COMPLETED_DURING_CANCEL when the NCB is not pending.
//   NCBCALL      ncb_callname (remote), ncb_name (local), ncb_rto/ncb_sto -> ncb_lsn.
//                NB_CANNOT_FIND_CALLED_NAME when nobody owns the name, NB_SESSION_OPEN_REJECTED
//                when its owners do not listen for it.
//   NCBLISTEN    ncb_name, ncb_callname (a name, or '*' first for any caller), ncb_rto/ncb_sto
//                -> ncb_lsn, and ncb_callname = the caller's name.
//   NCBHANGUP    ncb_lsn. Waiting receives end with NB_SESSION_CLOSED; sends under way are
//                finished first (NB_COMMAND_TIMED_OUT after hangup_timeout_ms).
//   NCBSEND      ncb_lsn, ncb_buffer/ncb_length: one session message.
//   NCBRECV      ncb_lsn, ncb_buffer/ncb_length -> ncb_length (the bytes placed, whatever the
//                outcome). A message longer than the buffer gives NB_MESSAGE_INCOMPLETE with a
//                full buffer; the rest comes with the next receives.
//   A session whose connection has ended (the peer hung up: NB_SESSION_CLOSED; a reset, a
//   protocol error, a message cut short, a send time-out: NB_SESSION_ENDED_ABNORMALLY) first
//   delivers the messages that came before the end; then the next receive, send or hang-up
//   gets the code (every waiting command at once), and the session is gone (NB_ILLEGAL_LSN).
//   NCBDGSEND    ncb_num (sending name), ncb_callname, ncb_buffer/ncb_length (at most 512).
//   NCBDGRECV    ncb_num (0xFF: any name) -> ncb_buffer/ncb_length, ncb_callname = the sender.
//                A longer datagram gives NB_MESSAGE_INCOMPLETE and the rest is lost. A datagram
//                that finds no receive waiting is dropped, as NetBIOS datagrams are.
// ncb_rto/ncb_sto count units of NetbiosSettings::timeout_unit_ms (500 ms); 0 = no limit. A
// receive time-out (NB_COMMAND_TIMED_OUT, or NB_MESSAGE_INCOMPLETE when part of a message came)
// leaves the session open; a send time-out ends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Command codes (ASYNCH added: asynchronous).
constexpr std::uint8_t NCBCALL = 0x10;
constexpr std::uint8_t NCBLISTEN = 0x11;
constexpr std::uint8_t NCBHANGUP = 0x12;
constexpr std::uint8_t NCBSEND = 0x14;
constexpr std::uint8_t NCBRECV = 0x15;
constexpr std::uint8_t NCBDGSEND = 0x20;
constexpr std::uint8_t NCBDGRECV = 0x21;
constexpr std::uint8_t NCBADDNAME = 0x30;
constexpr std::uint8_t NCBDELNAME = 0x31;
constexpr std::uint8_t NCBRESET = 0x32;
constexpr std::uint8_t NCBSSTAT = 0x34;
constexpr std::uint8_t NCBCANCEL = 0x35;
constexpr std::uint8_t NCBADDGRNAME = 0x36;
constexpr std::uint8_t NCBENUM = 0x37;
constexpr std::uint8_t ASYNCH = 0x80;

// Return codes.
constexpr std::uint8_t NB_OK = 0x00;
constexpr std::uint8_t NB_ILLEGAL_BUFFER_LENGTH = 0x01;
constexpr std::uint8_t NB_INVALID_COMMAND = 0x03;
constexpr std::uint8_t NB_COMMAND_TIMED_OUT = 0x05;
constexpr std::uint8_t NB_MESSAGE_INCOMPLETE = 0x06;
constexpr std::uint8_t NB_ILLEGAL_BUFFER_ADDRESS = 0x07;
constexpr std::uint8_t NB_ILLEGAL_LSN = 0x08;
constexpr std::uint8_t NB_NO_RESOURCE_AVAILABLE = 0x09;
constexpr std::uint8_t NB_SESSION_CLOSED = 0x0A;
constexpr std::uint8_t NB_COMMAND_CANCELED = 0x0B;
constexpr std::uint8_t NB_DUPLICATE_LOCAL_NAME = 0x0D;
constexpr std::uint8_t NB_NAME_TABLE_FULL = 0x0E;
constexpr std::uint8_t NB_NAME_HAS_ACTIVE_SESSIONS = 0x0F;
constexpr std::uint8_t NB_LOCAL_SESSION_TABLE_FULL = 0x11;
constexpr std::uint8_t NB_SESSION_OPEN_REJECTED = 0x12;
constexpr std::uint8_t NB_ILLEGAL_NAME_NUMBER = 0x13;
constexpr std::uint8_t NB_CANNOT_FIND_CALLED_NAME = 0x14;
constexpr std::uint8_t NB_NAME_NOT_FOUND_OR_ILLEGAL = 0x15;
constexpr std::uint8_t NB_NAME_USED_ON_RMT_ADAPTER = 0x16;
constexpr std::uint8_t NB_NAME_DELETED = 0x17;
constexpr std::uint8_t NB_SESSION_ENDED_ABNORMALLY = 0x18;
constexpr std::uint8_t NB_NAME_CONFLICT_DETECTED = 0x19;
constexpr std::uint8_t NB_INCOMPATIBLE_RMT_DEVICE = 0x1A;
constexpr std::uint8_t NB_INTERFACE_BUSY = 0x21;
constexpr std::uint8_t NB_TOO_MANY_COMMANDS_PENDING = 0x22;
constexpr std::uint8_t NB_INVALID_ADAPTER_NUMBER = 0x23;
constexpr std::uint8_t NB_CMD_COMPLETED_DURING_CANCEL = 0x24;
constexpr std::uint8_t NB_RESERVED_NAME_SPECIFIED = 0x25;
constexpr std::uint8_t NB_CMD_NOT_VALID_TO_CANCEL = 0x26;
constexpr std::uint8_t NB_NAME_DEFINED_BY_ANTHER_LOCAL_PROCESS = 0x30;
constexpr std::uint8_t NB_ENVIRONMENT_UNDEFINED_RESET_REQUIRED = 0x34;
constexpr std::uint8_t NB_REQUIRED_OS_RESOURCES_EXHAUSTED = 0x35;
constexpr std::uint8_t NB_MAX_NUMBER_OF_APPLICATION_EXCEEDED = 0x36;
constexpr std::uint8_t NB_NO_SWAP_AVAILABLE_FOR_NETBIOS = 0x37;
constexpr std::uint8_t NB_REQUESTED_RESOURCE_ARE_NOT_AVAILABLE = 0x38;
constexpr std::uint8_t NB_INVALID_NCB_ADDRESS_OR_LENGTH = 0x39;
constexpr std::uint8_t NB_INVALID_NCB_DDID = 0x3B;
constexpr std::uint8_t NB_LOCK_OF_USER_AREA_FAILED = 0x3C;
constexpr std::uint8_t NB_NETBIOS_NOT_LOADED = 0x3F;
constexpr std::uint8_t NB_LANA_SYSTEM_ERROR = 0x40;
constexpr std::uint8_t NB_LANA_REMOTE_HOT_CARRIER = 0x41;
constexpr std::uint8_t NB_LANA_LOCAL_HOT_CARRIER = 0x42;
constexpr std::uint8_t NB_LANA_NO_CARRIER_DETECTED = 0x43;
constexpr std::uint8_t NB_UNUSUAL_NETWORK_CONDITION = 0x44;
constexpr std::uint8_t NB_ADAPTER_MALFUNCTION = 0x50;
constexpr std::uint8_t NB_COMMAND_PENDING = 0xFF;

// The name of a return code ("NB_SESSION_CLOSED"); "No listed error" for codes without one.
const char* netbios_return_name(std::uint8_t code);

constexpr std::size_t NCBNAMSZ = 16;
constexpr std::uint8_t MAX_LANA = 254;

// An event an asynchronous NCB sets on completion (when it has no post routine): an eventfd, so
// that a program's event loop can watch fd().
class NcbEvent {
public:
    NcbEvent(); // throws std::system_error when no eventfd can be made
    ~NcbEvent();
    NcbEvent(const NcbEvent&) = delete;
    NcbEvent& operator=(const NcbEvent&) = delete;

    void set();
    void reset();
    // Waits at most timeout_ms (-1: no limit) for the event; true when set. Does not reset it.
    bool wait(int timeout_ms) const;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

struct NCB {
    std::uint8_t ncb_command;
    std::uint8_t ncb_retcode;
    std::uint8_t ncb_lsn;
    std::uint8_t ncb_num;
    unsigned char* ncb_buffer;
    std::uint16_t ncb_length;
    std::uint8_t ncb_callname[NCBNAMSZ];
    std::uint8_t ncb_name[NCBNAMSZ];
    std::uint8_t ncb_rto;
    std::uint8_t ncb_sto;
    void (*ncb_post)(NCB*);
    std::uint8_t ncb_lana_num;
    std::uint8_t ncb_cmd_cplt;
    NcbEvent* ncb_event;
};

// The NCBENUM answer.
struct LanaEnum {
    std::uint8_t length;
    std::uint8_t lana[MAX_LANA + 1];
};

// The NCBSSTAT answer: a header, then one record per session (listens and calls under way
// included, with lsn 0), as many as fit the buffer (else NB_MESSAGE_INCOMPLETE).
struct SessionHeader {
    std::uint8_t sess_name; // name number (0 for '*')
    std::uint8_t num_sess;
    std::uint8_t rcv_dg_outstanding;
    std::uint8_t rcv_any_outstanding;
};

struct SessionBuffer {
    std::uint8_t lsn;
    std::uint8_t state;
    std::uint8_t local_name[NCBNAMSZ];
    std::uint8_t remote_name[NCBNAMSZ];
    std::uint8_t rcvs_outstanding;
    std::uint8_t sends_outstanding;
};

// SessionBuffer::state
constexpr std::uint8_t LISTEN_OUTSTANDING = 1;
constexpr std::uint8_t CALL_PENDING = 2;
constexpr std::uint8_t SESSION_ESTABLISHED = 3;
constexpr std::uint8_t HANGUP_PENDING = 4;
constexpr std::uint8_t HANGUP_COMPLETE = 5;
constexpr std::uint8_t SESSION_ABORTED = 6;

// Runs one command (see above).
std::uint8_t Netbios(NCB* ncb);

// ncb_cmd_cplt as another thread may read it while the command is under way.
std::uint8_t ncb_completion(const NCB* ncb);

// How the layer meets the network. Empty texts take the environment variables named beside
// them, and then the defaults.
struct NetbiosSettings {
    // LANA map: entries "N=WHERE[@NAME,DATAGRAM,SESSION]" separated by ';' or blanks. WHERE is
    // an interface name (its IPv4 address and broadcast address; loopback interfaces broadcast
    // to 127.255.255.255) or "ADDRESS[/BROADCAST]" in dotted decimal (a 127.x.y.z address
    // broadcasts to 127.255.255.255 by default). The optional ports override `ports` for that
    // LANA; LANAs with different ports are different networks. Enumerated in this order.
    std::string lanas;   // NUVRA_NETBIOS_LANAS, default "0=127.0.0.1/127.255.255.255"
    // "NAME,DATAGRAM,SESSION" ports. Default 137,138,139 where the process may bind them,
    // otherwise 10137,10138,10139.
    std::string ports;   // NUVRA_NETBIOS_PORTS
    // An LMHOSTS file: names found there are not broadcast for.
    std::string lmhosts; // NUVRA_NETBIOS_LMHOSTS, default none

    // Time-outs, in milliseconds.
    int timeout_unit_ms = 500;            // one unit of ncb_rto / ncb_sto
    int query_interval_ms = 250;          // between name query broadcasts
    int query_tries = 3;                  // broadcasts per name query
    int call_timeout_ms = 10000;          // connect and session response, per address tried
    int request_timeout_ms = 10000;       // an accepted caller must send its session request
    int keepalive_ms = 60000;             // idle time after which a session sends a keep-alive
    int hangup_timeout_ms = 20000;        // for the sends a hang-up lets finish
    int cache_ms = 60000;                 // how long a name query's answer is used
    int incoming_max = 32;                // callers per LANA that have not sent their request
};

// Sets how the layer meets the network, before the first command or after netbios_shutdown().
// Returns "" or the reason the settings were not taken (a malformed LANA map or ports; the layer
// is running).
std::string netbios_configure(const NetbiosSettings& settings);

// Sessions read on the caller's event loop. By default the layer's I/O thread reads every
// session and a message completes its asynchronous receive there, so that the receive's post
// routine or event wakes the program: a thread switch per message. A program with an event loop
// of its own may read a session there instead:
//   netbios_watch_session(lana, lsn) answers a descriptor of the session's connection, the
//   caller's to watch for input and to close (-1 when the session is unknown or its connection
//   has ended). From then on the I/O thread no longer reads the session.
//   When the descriptor is readable the caller hands the session's waiting asynchronous receive
//   to netbios_drive(ncb), which reads what the connection holds and gives it to the session's
//   receives in order. Its answer: `completed` when that completed ncb (ncb_retcode holds the
//   code; its post routine is not called nor its event set), `waiting` when ncb still waits,
//   `not_waiting` when ncb is no waiting receive (it completed earlier, told as usual).
// Everything else (time-outs, cancels, hang-ups, resets, a connection reset) completes the
// session's commands as usual; so does a receive that bytes already read complete when it is
// posted.
enum class NetbiosDrive { waiting, completed, not_waiting };
int netbios_watch_session(std::uint8_t lana, std::uint8_t lsn);
NetbiosDrive netbios_drive(NCB* ncb);

// Why the last reset of the LANA, or the opening of its session port for a listen, failed, or
// why the settings taken from the environment were refused ("" when nothing failed): for a
// program's log beside the return code.
std::string netbios_lana_failure(std::uint8_t lana);

// Ends everything: every LANA is freed (waiting synchronous commands return
// NB_COMMAND_CANCELED; post routines are no longer called) and the layer's threads stop. The
// next command starts the layer again with the settings of the last netbios_configure().
void netbios_shutdown();

} // namespace platform
