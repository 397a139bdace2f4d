// The server's error and message numbers with their texts, as the error log records them. Every
// raise names its entry, and a text is a printf format whose arguments are checked against it at
// compile time (see ErrorFormat). One number may carry several texts: the system-call error 520
// names the failed call in its text, and some numbers serve a family of like failures. The
// texts, misspellings included, are what operators and their log filters know: change none.
#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>

#include "server/core/printf_check.h"

// Which raise a text belongs to: error_report, error_message or error_api.
enum class ErrorKind { error, message, api };

enum class ErrorId {
    reference_bounds,
    from_to_equal_syntax,
    from_to_syntax,
    printer_settings_bounds,
    printer_settings_zero,
    printer_command_answer,
    card_reader_command_answer,
    card_reader_settings_bounds,
    card_reader_settings_zero,
    memory_allocation,
    ini_no_equals,
    ini_close,
    ini_open,
    ini_read,
    ini_save,
    ini_above_max,
    ini_below_min,
    connect_receive_time_out,
    connect_nak,
    connect_status_length,
    answer_time_out,
    answer_receive_time_out,
    answer_attempts,
    answer_too_long,
    answer_check_sum_time_out,
    answer_check_sum,
    transmit_too_long,
    error_off_bounds,
    error_bunch_bounds,
    queue_insert_full,
    queue_pull_empty,
    queue_position,
    ini_line_truncated,
    make_directory,
    error_sequence_bounds,
    tcp_server_message,
    tcp_client_message,
    log_on,
    log_off,
    mutex_time_out,
    connect_time_out,
    answer_eot,
    host_event_queue_full,
    host_wrong_type,
    host_settings_format,
    port_setup,
    dde_unavailable,
    dde_served_already,
    port_wait_sent,
    ini_add_range_key,
    ini_no_room_app,
    ini_no_room_key,
    ini_empty_app_name,
    ini_key_missing,
    answer_nak_buffer,
    answer_nak_overrun,
    answer_nak_check_sum,
    ini_key_too_long,
    clock_time_format,
    clock_date_format,
    connect_no_time_out,
    file_receive_open,
    file_transmit_open,
    net_statistics,
    net_server_name,
    net_my_name,
    net_netbios,
    tcp_event_send,
    tcp_startup,
    tcp_version,
    tcp_socket_count,
    tcp_server_socket,
    tcp_bind,
    tcp_listen,
    tcp_clients_full,
    tcp_accept,
    tcp_close,
    tcp_read,
    tcp_send,
    tcp_server_async,
    tcp_close_socket,
    tcp_shutdown_socket,
    tcp_client_async,
    tcp_event_socket,
    tcp_event_connect,
    port_api,
    port_open_api,
    port_receive_api,
    port_transmit_api,
    port_status_api,
    port_status,
    port_transmit_short,
    net_not_present,
    port_receive_time_out,
    rpc_event,
    rpc,
    net_lana,
};

struct ErrorText {
    ErrorId id;
    ErrorKind kind;
    int number;
    const char* format;
};

// Ordered by number; each row's id is its position (checked below).
inline constexpr ErrorText error_texts[] = {
    {ErrorId::reference_bounds, ErrorKind::error, 10, "Error, Reference '%d' out of bounds at: '%s'"},
    {ErrorId::from_to_equal_syntax, ErrorKind::error, 12,
     "INI file, read SETTINGS, 'from-to=equal' failed in string '%s', syntax error."},
    {ErrorId::from_to_syntax, ErrorKind::error, 23,
     "INI file, read SETTINGS, a set of 'from-to' failed in string '%s', syntax error."},
    {ErrorId::printer_settings_bounds, ErrorKind::error, 39,
     "INI file, read printer SETTINGS, 'from-to=equal' index out of bounds in setting ref."},
    {ErrorId::printer_settings_zero, ErrorKind::error, 40,
     "Get printer settings address failed, zero for printer '%d'"},
    {ErrorId::printer_command_answer, ErrorKind::error, 47, "Printer Command Answer failed on command: '%s'"},
    {ErrorId::card_reader_command_answer, ErrorKind::error, 47, "Command Answer failed on command: '%s'"},
    {ErrorId::card_reader_settings_bounds, ErrorKind::error, 60,
     "INI file, read Card Reader SETTINGS, 'from-to=equal' index out of bounds in setting ref."},
    {ErrorId::card_reader_settings_zero, ErrorKind::error, 61,
     "Get Card Reader settings address failed, zero for Card Reader '%d'"},
    {ErrorId::memory_allocation, ErrorKind::error, 105,
     "Memory allocation for '%lu' bytes failed, please make system smaller and restart"},
    {ErrorId::ini_no_equals, ErrorKind::error, 106,
     "Please check settings file, could not find '=' after '%s'"},
    {ErrorId::ini_close, ErrorKind::error, 107, "Close settings file '%s' failed due to '%s'"},
    {ErrorId::ini_open, ErrorKind::error, 108, "Open settings file '%s' failed due to '%s'"},
    {ErrorId::ini_read, ErrorKind::error, 109, "Read settings file '%s' failed due to '%s'"},
    {ErrorId::ini_save, ErrorKind::error, 110, "Save settings file '%s' failed due to '%s'"},
    {ErrorId::ini_above_max, ErrorKind::error, 111,
     "Read settings for '[%s]' value '%s = %u' above max value '%u', corrected to max value, Please "
     "check settings"},
    {ErrorId::ini_below_min, ErrorKind::error, 112,
     "Read settings for '[%s]' value '%s = %u' belove min value '%u', corrected to min value, Please "
     "check settings"},
    {ErrorId::connect_receive_time_out, ErrorKind::error, 113,
     "Error Io, Connect Answer, receive time out from target, check cabling or target is busy"},
    {ErrorId::connect_nak, ErrorKind::error, 114,
     "Error Io, Connect Answer, NAK (Negated) responce from target, check cabling or target is busy"},
    {ErrorId::connect_status_length, ErrorKind::error, 115,
     "Error Io, Connect Answer, status answer more than one byte"},
    {ErrorId::answer_time_out, ErrorKind::error, 116,
     "Error Io, Command Answer, time out of %d.%03d seconds, no replay from target, check cabling or "
     "target is busy"},
    {ErrorId::answer_receive_time_out, ErrorKind::error, 117,
     "Error Io, Command Answer, receive time out from target, check cabling or target is busy"},
    {ErrorId::answer_attempts, ErrorKind::error, 118,
     "Error Io, Command Answer, '%d' attempts done, all with an NAK (Negative) responce from target, "
     "check cabling or target is busy"},
    {ErrorId::answer_too_long, ErrorKind::error, 119,
     "Error Io, Command Answer, this programs answer string is too short, received string until now "
     "is '%s'"},
    {ErrorId::answer_check_sum_time_out, ErrorKind::error, 120,
     "Error Io, Command Answer, receive time out from target on check sum, check cabling or target "
     "is busy"},
    {ErrorId::answer_check_sum, ErrorKind::error, 121,
     "Error Io, Command Answer, check sum failed, check cabling"},
    {ErrorId::transmit_too_long, ErrorKind::error, 126,
     "Error Io, Transmit String, Abnormal lenght more than '%d' tokens, check settings"},
    {ErrorId::error_off_bounds, ErrorKind::error, 137,
     "INI file, read error off, error number out of bounds in error ref."},
    {ErrorId::error_bunch_bounds, ErrorKind::error, 138,
     "INI file, read error BUNCH, 'from-to=equal' index out of bounds in error ref."},
    {ErrorId::queue_insert_full, ErrorKind::error, 154, "Insert last into queue failed, queue is full"},
    {ErrorId::queue_pull_empty, ErrorKind::error, 158, "Pull queue failed, queue is empty"},
    {ErrorId::queue_position, ErrorKind::error, 160,
     "Address of position '%d' in queue failed, out of bounds, or queue empty "},
    {ErrorId::ini_line_truncated, ErrorKind::message, 232,
     "Text line in setting file under '[%s]' is '%d' long, trucated to '%d'"},
    {ErrorId::make_directory, ErrorKind::error, 233, "Make directory '%s' failed due to '%s'"},
    {ErrorId::error_sequence_bounds, ErrorKind::error, 234,
     "INI file, read error SEQUENCE, 'from-to=equal' index out of bounds in error ref."},
    {ErrorId::tcp_server_message, ErrorKind::error, 263, "Windows Socket error '%s':  On Server Message."},
    {ErrorId::tcp_client_message, ErrorKind::error, 264, "Windows Socket error '%s':  On Client Message."},
    {ErrorId::log_on, ErrorKind::message, 271, "Log on"},
    {ErrorId::log_off, ErrorKind::message, 272, "Log off"},
    {ErrorId::mutex_time_out, ErrorKind::error, 273,
     "Server mutex not free within '%d' ms, '%d' times, module work waited for it"},
    {ErrorId::connect_time_out, ErrorKind::error, 280,
     "Error Io, Connect Answer, time out of %d.%03d seconds, no reply from target, check cabling or "
     "target is busy"},
    {ErrorId::answer_eot, ErrorKind::error, 286,
     "Error Io, Command Answer, target response interrupt with EOT, check cabling or target is out of "
     "phase"},
    {ErrorId::host_event_queue_full, ErrorKind::error, 291,
     "Host event failed, queue full. Event='%d', Unit='%d'."},
    {ErrorId::host_wrong_type, ErrorKind::error, 295,
     "Syntax error in INI file under HOST '%d' wrong type '%s'."},
    {ErrorId::host_settings_format, ErrorKind::error, 296,
     "INI file, host settings for %s has incorrect value(s) in '%s'. Format is '%s'"},
    {ErrorId::port_setup, ErrorKind::error, 298, "Setup values are incorrect for Io/COM: port. '%d'."},
    {ErrorId::dde_unavailable, ErrorKind::message, 299,
     "DDE service '%s' is not available, the host does nothing: %s"},
    {ErrorId::dde_served_already, ErrorKind::message, 299,
     "DDE service '%s' is served by host '%d' already, host '%d' does nothing"},
    {ErrorId::port_wait_sent, ErrorKind::error, 300,
     "Wait for an empty transmit queue for Io/COM: port %d failed, can be a bad interface or pore "
     "cabling"},
    {ErrorId::ini_add_range_key, ErrorKind::error, 304,
     "Settings file, add range key failed for '[%s]' , '%s'"},
    {ErrorId::ini_no_room_app, ErrorKind::error, 305,
     "Settings file, new appname failed for '[%s]', no more room"},
    {ErrorId::ini_no_room_key, ErrorKind::error, 306, "Settings file, add key failed, no more room"},
    {ErrorId::ini_empty_app_name, ErrorKind::error, 307,
     "Fatal program error, Tried to use a appname in the INI file with no length"},
    {ErrorId::ini_key_missing, ErrorKind::error, 308,
     "Please check settings file, ini get string could not find '[%s]','%s'."},
    {ErrorId::answer_nak_buffer, ErrorKind::error, 309,
     "Error Io, Command Answer, target response NAK due to its internal buffer is too small"},
    {ErrorId::answer_nak_overrun, ErrorKind::error, 310,
     "Error Io, Command Answer, target response NAK due to over run at input buffer"},
    {ErrorId::answer_nak_check_sum, ErrorKind::error, 311,
     "Error Io, Command Answer, target response NAK due to check sum failuer"},
    {ErrorId::ini_key_too_long, ErrorKind::error, 313,
     "Fatal program error, Tried to use a keyname '%s' in the INI file with too long length"},
    {ErrorId::clock_time_format, ErrorKind::error, 386, "Get time number failed, wrong format in '%s'."},
    {ErrorId::clock_date_format, ErrorKind::error, 387, "Get date number failed, wrong format in '%s'."},
    {ErrorId::connect_no_time_out, ErrorKind::error, 395,
     "Error Io, Connect Answer No Timeout, time out, check cables and target"},
    {ErrorId::file_receive_open, ErrorKind::error, 417,
     "INI file, host settings FILE, open receive file '%s' failed due to '%s'"},
    {ErrorId::file_transmit_open, ErrorKind::error, 418,
     "INI file, host settings FILE, open transmit file '%s' failed due to '%s'"},
    {ErrorId::net_statistics, ErrorKind::message, 454,
     "Netbios statistics: Hardware fault = %d (18=NB_SESSION_ENDED_ABNORMALLY), Comunication fault = "
     "%d (08=NB_ILLEGAL_LSN)"},
    {ErrorId::net_server_name, ErrorKind::error, 455,
     "INI file, host settings for NET has incorrect Server name or too long name '%s'."},
    {ErrorId::net_my_name, ErrorKind::error, 456,
     "INI file, host settings for NET has incorrect My name or too long name '%s'."},
    {ErrorId::net_netbios, ErrorKind::error, 457, "Host netbios error: '%02x':'%s'."},
    {ErrorId::tcp_event_send, ErrorKind::error, 476,
     "Windows Socket error '%s': An Error ocurred when sending the event to the Client."},
    {ErrorId::tcp_startup, ErrorKind::error, 477, "WinSocket could not be initialized. Please check"},
    {ErrorId::tcp_version, ErrorKind::error, 478,
     "Windows Sockets version %d.%d not supported by winsock.dll"},
    {ErrorId::tcp_socket_count, ErrorKind::error, 479,
     "This application requires a minimun of %d sockets. Change the number of Clients in "
     "'HOSTx=TCP_IP,Port No,Clients'"},
    {ErrorId::tcp_server_socket, ErrorKind::error, 481,
     "Windows Socket error '%s': Couldn't create server socket."},
    {ErrorId::tcp_bind, ErrorKind::error, 482,
     "Windows Socket error '%s':  Couldn't bind the server socket."},
    {ErrorId::tcp_listen, ErrorKind::error, 483,
     "Windows Socket error '%s':  Couldn't setup the server to listen for Clients."},
    {ErrorId::tcp_clients_full, ErrorKind::error, 485, "Couldn't accept more Clients now. Try later."},
    {ErrorId::tcp_accept, ErrorKind::error, 486,
     "Windows Socket error '%s':  Couldn't get accept for a new Client."},
    {ErrorId::tcp_close, ErrorKind::error, 487, "Windows Socket error '%s':  Couldn't close socket."},
    {ErrorId::tcp_read, ErrorKind::error, 488,
     "Windows Socket error '%s':  An Error ocurred when reading from the Client."},
    {ErrorId::tcp_send, ErrorKind::error, 489,
     "Windows Socket error '%s':  An Error ocurred when sending to the Client."},
    {ErrorId::tcp_server_async, ErrorKind::error, 491,
     "Windows Socket error '%s':  Couldn't setup Async operation on the server socket."},
    {ErrorId::tcp_close_socket, ErrorKind::error, 492,
     "Windows Socket error '%s':  During close of socket '%d'."},
    {ErrorId::tcp_shutdown_socket, ErrorKind::error, 493,
     "Windows Socket error '%s':  During shut Down of socket '%d'."},
    {ErrorId::tcp_client_async, ErrorKind::error, 494,
     "Windows Socket error '%s':  Couldn't setup Async operation on the Client socket."},
    {ErrorId::tcp_event_socket, ErrorKind::error, 495,
     "Windows Socket error '%s': Couldn't create server socket."},
    {ErrorId::tcp_event_connect, ErrorKind::error, 496,
     "Windows Socket error '%s': Couldn't Connect the event socket."},
    {ErrorId::port_api, ErrorKind::api, 520, "Io/COM: port '%d'"},
    {ErrorId::port_open_api, ErrorKind::api, 520, "Open Io/COM: port '%d'"},
    {ErrorId::port_receive_api, ErrorKind::api, 520, "Receive at Io/COM: port '%d'"},
    {ErrorId::port_transmit_api, ErrorKind::api, 520, "Transmit at Io/COM: port '%d'"},
    {ErrorId::port_status_api, ErrorKind::api, 520, "ClearCommError at Io/COM: port '%d'"},
    {ErrorId::port_status, ErrorKind::error, 522,
     "Status error '%s' from system at Io/COM: port '%d', can be a bad unit or poor cabling"},
    {ErrorId::port_transmit_short, ErrorKind::error, 523,
     "Transmit error at Io/COM: port '%d', did only transmit '%ld' of requested '%d'."},
    {ErrorId::net_not_present, ErrorKind::error, 524,
     "Error in Net connection, Netbios not Present or Setup is incorrect, If you are running NT or Win "
     "95, check network settings."},
    {ErrorId::port_receive_time_out, ErrorKind::error, 525,
     "Receive Time Out of '%ldms', Should receive '%d', Did receive '%d', at Port '%d'"},
    {ErrorId::rpc_event, ErrorKind::error, 526,
     "Host Event failed: Client may not working. RPC Comunication Exception: '%d: %s'"},
    {ErrorId::rpc, ErrorKind::error, 527, "Host RPC error: '%d: %s'"},
    {ErrorId::net_lana, ErrorKind::error, 530,
     "Error in Net connection, Lana_num '%d' not Present, change z in HOSTx=NET,ZADOZIV,ZUSER,yy,z to "
     "one of '%s'"},
};

consteval bool error_texts_in_id_order() {
    for (std::size_t i = 0; i < std::size(error_texts); ++i)
        if (static_cast<std::size_t>(error_texts[i].id) != i) return false;
    return true;
}
static_assert(error_texts_in_id_order(), "error_texts rows must follow the order of ErrorId");

constexpr const ErrorText& error_text(ErrorId id) {
    return error_texts[static_cast<std::size_t>(id)];
}
constexpr int error_number(ErrorId id) {
    return error_text(id).number;
}

// Called only when a check below fails, which makes the constant evaluation, and so the build, fail
// with this name in the message.
void error_arguments_do_not_match_the_text();
void error_raised_by_the_wrong_function();

// An entry checked at compile time against the raise it is passed to (`Kind`) and the types of the
// arguments that go with it. Built implicitly from an ErrorId constant.
template <ErrorKind Kind, typename... Args> struct ErrorFormat {
    int number;
    const char* format;

    consteval ErrorFormat(ErrorId id) : number(error_text(id).number), format(error_text(id).format) {
        if (error_text(id).kind != Kind) error_raised_by_the_wrong_function();
        if (!printf_check::format_accepts<std::decay_t<Args>...>(format))
            error_arguments_do_not_match_the_text();
    }
};
