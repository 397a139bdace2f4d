// Serial ports COM1..COM8 of the server and the link port built on them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct ProtUnit;
namespace platform {
class SerialDevice;
}

constexpr int PORT_MAX = 8;

struct PortSettings {
    std::uint32_t baud;
    std::uint8_t data_bits; // 5..8
    char parity;            // 'E', 'N' or 'O'
    std::uint16_t stop_bits; // 1 or 2
};

// Called with the unit's received command text; marks it taken with port_unit_clear(index, 2).
using PortCommandHandler = void (*)(ProtUnit* unit, const char* command);

void port_open(int index, const PortSettings* settings);
void port_close(int index);
int port_get_byte(int index);
void port_put_byte(int index, std::uint8_t byte);
void port_put_block(int index, const void* data, int length);
int port_queued(int index);
void port_purge_input(int index);
void port_wait_sent(int index);
void port_timeout_normal(int index);
void port_timeout_long(int index);
void port_timeout_ms(int index, int ms);
const char* port_status_text(std::uint32_t bits);

// Line watching for the link master; none of them raises an error but port_discard_input, whose
// purge may fail as port_purge_input's.
// Bytes received and not yet read (this record's buffer and the system's queue).
int port_waiting(int index);
// Of those, the ones already taken from the system with the bytes read last (no system call).
int port_buffered(int index);
// port_purge_input where bytes are waiting; answers how many were dropped. With nothing waiting
// the system is not asked to purge: the one call that finds out takes the purge's place.
int port_discard_input(int index);
// 1 when nothing is waiting and nothing arrives within ms; what arrives stays for the next read.
int port_quiet_for(int index, int ms);
// Drops whatever arrives until the line has been quiet for quiet_ms, for at most limit_ms in all;
// 1 when it went quiet.
int port_drain_until_quiet(int index, int quiet_ms, int limit_ms);

// Slave support. While a unit is attached, the port's reader thread feeds it under the port's
// lock: read and change its flags only through port_unit_state / port_unit_clear / port_unit_second.
// Failures on the reader thread are retried there and never raised (the error system belongs to
// the main thread).
void port_attach_unit(int index, ProtUnit* unit);
// Called on a reader thread when bytes changed the attached unit's flags (selected, a command
// held, released): the main loop, which serves the unit, may be asleep. Null: nothing is called.
using PortUnitNotice = void (*)();
void port_set_unit_notice(PortUnitNotice notice);
void port_detach_unit(int index);
// Bits of port_unit_state and port_unit_clear.
constexpr int PORT_UNIT_SELECTED = 1;     // the master has selected the unit
constexpr int PORT_UNIT_COMMAND_HELD = 2; // a complete command waits to be served
int port_unit_state(int index);
void port_unit_clear(int index, int what);
void port_unit_second(int index);
int port_serve_unit(int index, PortCommandHandler handler, ProtUnit* unit, int milliseconds);
void port_send_answer(int index, const void* data, int length);
void port_send_answer_plain(int index, const void* data, int length);

// port_open on a device that is already open (a pty, or an in-memory line in tests and fuzz
// targets) instead of the path configured for COMn; the settings are checked and applied the same.
void port_open_device(int index, const PortSettings* settings, std::unique_ptr<platform::SerialDevice> device);

// Waits of a port's reader thread: for a held command to be taken (release_ms), for the reader to
// come back to its idle point when a unit is detached (idle_ms), and before it tries again after a
// failed read or line-status query (retry_ms). Null restores 120000, 120000 and 100 ms.
struct PortWaits {
    int release_ms;
    int idle_ms;
    int retry_ms;
};
void port_set_waits(const PortWaits* waits);

// The device path of port `index` ([PORTS] COMn, default /dev/ttyS<index>).
std::string port_device_path(int index);
// Line values a port accepts (else the opening raises 298).
bool port_settings_valid(const PortSettings& settings);

// The link port (IO PORT); every operation does nothing when no link port is configured.
void io_open();
// Section IO: the link port (1..8, 0 = none) and the factor of the long per-byte time-out.
struct LinkSettings {
    int port;     // PORT
    int time_out; // TIME_OUT
};
// Reads section IO as io_open takes it; a value outside its range raises 111 or 112 and reads as
// the bound. Nothing is applied.
LinkSettings io_read_settings();
void io_close();
void io_put_byte(std::uint8_t byte);
void io_put_block(const void* data, int length);
int io_get_byte();
void io_purge_input();
void io_wait_sent();
void io_timeout_normal();
void io_timeout_long();
void io_timeout_ms(int ms);
// port_buffered, port_discard_input, port_quiet_for and port_drain_until_quiet on the link port;
// with no link port or an error pending: 0, 0, 1 and 1 (nothing to watch).
int io_buffered();
int io_discard_input();
int io_quiet_for(int ms);
int io_drain_until_quiet(int quiet_ms, int limit_ms);
int io_unit_state();
void io_unit_clear(int what);
void io_unit_second();
int io_serve_unit(PortCommandHandler handler, ProtUnit* unit, int milliseconds);
void io_send_answer(const void* data, int length);
// io_open without the settings: the link port is port `index` on an open device, 28800 baud 8E2,
// with the current long time-out factor (IO TIME_OUT, 25 until io_open reads it).
void io_open_device(int index, std::unique_ptr<platform::SerialDevice> device);
// Index of the link port (0..7), or -1 when none is open.
int io_port_index();
