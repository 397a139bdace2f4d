/*
 * Drives the card readers that the CARD_READER settings describe. card_open reads the reader count
 * and addressing, loads one settings profile per reader, allocates per-reader state and selects
 * reader 0; card_close frees all of it. card_run hands select_if_other and card_poll to
 * device_run_pass, which keeps its round-robin place in position. Each poll reads the status byte,
 * issues the track, value and read-status commands it asks for, and then carries out the lamp,
 * reject and eject requests queued by card_request and card_lamp_second. The answer buffer, status
 * and track buffers are module-wide and shared by all readers, so card_track shows data from the
 * most recent poll that filled them.
 */
#include "server/devices/cardreader.h"

#include <cstdio>
#include <cstring>

#include "server/core/errorsys.h"
#include "server/core/inisys.h"
#include "server/core/port.h"
#include "server/core/protocol.h"
#include "server/core/utils.h"
#include "server/devices/device.h"

namespace {

const char* const SOURCE = "_SOURCE\\cardread_a";
constexpr const char* APP = "CARD_READER";

// Reader answers are fetched into a buffer with room for this many characters plus the terminator.
constexpr int ANSWER_MAX = 1000; // characters of a reader's answer
constexpr int CARD_READ_EVENT = 6;

// Status bits of a reader's poll.
constexpr std::uint8_t STATUS_TRACKS = 0x07; // 0x01, 0x02, 0x04: track 1, 2, 3 ready
constexpr std::uint8_t STATUS_VALUE = 0x08;
constexpr std::uint8_t STATUS_READ_DONE = 0x10;
// Together these cover every bit that makes a poll issue commands, so only such a status needs
// prot_status_confirmed.
constexpr std::uint8_t STATUS_ACTION = STATUS_TRACKS | STATUS_VALUE | STATUS_READ_DONE;

// Profiles form a list linked by next and are appended by add_profile. time_card_led is the lamp
// countdown start, in card_lamp_second calls.
struct CardProfile {
    CardProfile* next;
    std::int32_t time_card_led;
};

struct TrackCommand {
    std::uint8_t bit;
    const char* command;
};
// Entry t serves tracks[t], so a track's bit, its command and its buffer share one index.
constexpr TrackCommand track_commands[] = {{0x01, "GC1"}, {0x02, "GC2"}, {0x04, "GC3"}};

int count = 0;   // R
int id_base = 0; // ID_NO - 1
int unit_base = 0;
CardProfile* profiles = nullptr;
// For each reader, this holds an index into the profile list, filled by device_read_settings_set.
std::int32_t* profile_index = nullptr;
CardReaderState* states = nullptr;
int current = 0;
CardReaderState* current_state = nullptr;
CardProfile* current_profile = nullptr;
// This holds the status byte of the latest poll and is zeroed whenever the poll fails.
std::uint8_t status = 0;
int position = 0; // round robin, kept between run steps
char answer[ANSWER_MAX + 1];
// The three buffers are shared by all readers and hold the latest data that was read.
char tracks[3][CARD_TRACK_SIZE];

void default_beep() {
    std::fputc('\a', stderr);
    std::fflush(stderr);
}
// The beep is sounded when a completed read brings no data. card_set_beep replaces it, and null
// restores the default.
CardBeep beep = default_beep;

CardProfile* profile_at(int index) { return device_profile_at(profiles, profile_index[index]); }

// Error 10 (with the 1-based number) for a reader outside the table.
bool in_table(int index) {
    if (index >= 0 && index < count)
        return true;
    // Adding in unsigned arithmetic keeps the 1-based number from overflowing. An index of -1 is
    // reported as 0.
    error_report(SOURCE, 77, ErrorId::reference_bounds, static_cast<int>(static_cast<unsigned>(index) + 1u),
                 "Get setting adress for Card Reader");
    return false;
}

// On any failure the previous selection stays in place.
void card_select(int index) {
    if (error_pending())
        return;
    if (!in_table(index))
        return;
    CardProfile* p = profile_at(index);
    if (!p) {
        error_report(SOURCE, 83, ErrorId::card_reader_settings_zero, index);
        return;
    }
    current = index;
    current_state = &states[index];
    current_profile = p;
}

// It also reselects when no profile is held, for example after a failed selection.
void select_if_other(int index) {
    if (index != current || !current_profile)
        card_select(index);
}

void add_profile(int value) {
    CardProfile* profile = device_profile_append(&profiles);
    if (!profile)
        return;
    char section[44];
    // For example, settings value 2 reads section "CARD_READER_SETTING_2". TIME_CARD_LED is
    // clamped to the range 1 to 99 and defaults to 1.
    std::snprintf(section, sizeof section, "CARD_READER_SETTING_%d", value);
    profile->time_card_led = static_cast<std::int32_t>(ini_get_number(section, "TIME_CARD_LED", 1, 1, 99, INI_FILE));
}

void free_tables() {
    device_profiles_free(&profiles);
    mem_free(&profile_index);
    mem_free(&states);
    current = 0;
    current_state = nullptr;
    current_profile = nullptr;
}

// One command exchange with the current reader; its answer lands in `answer`.
void reader_command(const char* command) {
    // Clearing the answer first makes a skipped or failed exchange read as empty to every caller.
    answer[0] = '\0';
    if (error_pending())
        return;
    if (!prot_command_answer(command, answer, ANSWER_MAX) || error_pending())
        error_report(SOURCE, 160, ErrorId::card_reader_command_answer, command);
}

void copy_answer(char* track) {
    std::memcpy(track, answer, std::strlen(answer) + 1);
}

// One poll of the current reader: raw address byte (shared by all readers), the addressing with
// the reader's unit number (a silent reader costs no error), then what its status asks for:
// track reads, a value read, a completed read that goes to the hosts as event 6, and the
// reader's pending lamp, reject and eject requests. A status that asks for anything counts only
// when nothing followed its answer (see printer_poll).
void card_poll() {
    const int i = current;
    CardReaderState& state = *current_state;
    io_put_byte(device_address_byte(id_base, 0));
    if (error_pending())
        return;
    status = 0;
    prot_connect_no_timeout(unit_base + i, &status);
    // The status is confirmed only when it asks for work, as the comment above describes.
    if (!error_pending() && (status & STATUS_ACTION))
        prot_status_confirmed();
    // Poll errors are discarded so that one silent reader doesn't stop the pass over the others.
    if (error_pending()) {
        status = 0;
        error_discard();
        return;
    }
    if (status & STATUS_TRACKS) {
        // All tracks are cleared first, so a track the status doesn't ask for reads as empty.
        for (auto& t : tracks)
            t[0] = '\0';
        bool any = false;
        for (int t = 0; t < 3; ++t) {
            if (!(status & track_commands[t].bit))
                continue;
            reader_command(track_commands[t].command);
            copy_answer(tracks[t]);
            any = any || tracks[t][0] != '\0';
        }
        if (!error_pending() && any)
            state.requests |= CARD_DATA_READ;
    }
    if (status & STATUS_VALUE) {
        // The value answer goes into tracks[0], so it replaces track 1 data read earlier in the
        // same poll.
        tracks[0][0] = '\0';
        reader_command("GV");
        if (!error_pending() && answer[0] != '\0') {
            copy_answer(tracks[0]);
            state.requests |= CARD_DATA_READ;
        }
    }
    if (status & STATUS_READ_DONE) {
        tracks[0][0] = '\0';
        reader_command("GRS");
        if (error_pending() || answer[0] == '\0') {
            beep();
        } else {
            copy_answer(tracks[0]);
            state.requests |= CARD_DATA_READ;
        }
        // The event is raised even when the answer was empty, with tracks[0] then empty.
        server_event_raise(CARD_READ_EVENT, i, tracks[0]);
    }
    if (state.requests & CARD_REQUEST_LAMP_OFF)
        reader_command("LO");
    if (state.requests & CARD_REQUEST_REJECT) {
        state.lamp_countdown = current_profile->time_card_led;
        state.lamp |= CARD_LAMP_ON | CARD_LAMP_REJECTED;
        // A reject drops the data-read flag so the rejected card's data isn't reported.
        state.requests &= static_cast<std::uint8_t>(~CARD_DATA_READ);
        reader_command("CR");
        reader_command("CO");
    }
    if (state.requests & CARD_REQUEST_EJECT) {
        state.lamp_countdown = current_profile->time_card_led;
        state.lamp |= CARD_LAMP_ON;
        reader_command("CA");
        reader_command("CO");
    }
    // The one-shot requests are cleared whether or not their commands succeeded, so each is sent
    // only once.
    state.requests &= static_cast<std::uint8_t>(~(CARD_REQUEST_LAMP_OFF | CARD_REQUEST_EJECT | CARD_REQUEST_REJECT));
}

} // namespace

void card_open() {
    if (error_pending())
        return;
    error_set_step("Open Card Reader: ", 0);
    prot_set_device_answers(true);
    // With MAX at 0 nothing is allocated, and all calls behave as if there were no readers.
    count = static_cast<int>(ini_get_number(APP, "MAX", 0, 0, 99, INI_FILE));
    id_base = static_cast<int>(ini_get_number(APP, "ID_NO", 120, 1, 128, INI_FILE)) - 1;
    unit_base = static_cast<int>(ini_get_number(APP, "UNIT_NO_START", 1, 0, 15, INI_FILE));
    current = 0;
    current_state = nullptr;
    current_profile = nullptr;
    position = 0;
    status = 0;
    if (count > 0 && !error_pending()) {
        profile_index =
            static_cast<std::int32_t*>(mem_alloc_zero(sizeof(std::int32_t) * static_cast<unsigned>(count)));
        device_read_settings_set(DeviceSettingsSet{APP, count, profile_index, add_profile, SOURCE, 118,
                                                   ErrorId::card_reader_settings_bounds});
    }
    // Any failure while opening resets the count to 0 and frees the tables, so later calls never
    // index a partial table.
    if (error_pending())
        count = 0;
    if (count > 0)
        states = static_cast<CardReaderState*>(mem_alloc_zero(sizeof(CardReaderState) * static_cast<unsigned>(count)));
    if (error_pending()) {
        count = 0;
        free_tables();
    }
    if (count > 0)
        card_select(0);
    error_set_step("Open Card Reader finished: ", 0);
}

void card_close() {
    error_set_step("Close Card Reader: ", 0);
    free_tables();
    position = 0;
    count = 0;
    error_set_step("Close Card Reader finished: ", 0);
}

void card_reset() {
    if (error_pending() || count == 0)
        return;
    // This clears all requests, lamp flags and countdowns, then selects reader 0 again.
    std::memset(states, 0, sizeof(CardReaderState) * static_cast<unsigned>(count));
    card_select(0);
}

RunDue card_run() {
    if (error_pending())
        return RUN_NOW;
    return device_run_pass(
        DevicePass{&position, count, "Card Reader: ", "Card Reader finished: ", select_if_other, card_poll});
}

void card_request(int index, std::uint8_t requests) {
    if (error_pending())
        return;
    if (!in_table(index))
        return;
    // Only the lamp-off, eject and reject bits are accepted. Other bits are dropped.
    states[index].requests |= requests & (CARD_REQUEST_LAMP_OFF | CARD_REQUEST_EJECT | CARD_REQUEST_REJECT);
}

void card_lamp_second() {
    for (int i = 0; i < count; ++i) {
        CardReaderState& s = states[i];
        // Example: a countdown of 3 queues a lamp-off request on the third call, and the next poll
        // of that reader sends "LO".
        if (s.lamp_countdown > 0 && --s.lamp_countdown == 0)
            s.requests |= CARD_REQUEST_LAMP_OFF;
    }
}

void card_set_beep(CardBeep b) { beep = b ? b : default_beep; }

int card_count() { return count; }

bool card_state(int index, CardReaderState* state) {
    if (index < 0 || index >= count)
        return false;
    *state = states[index];
    return true;
}

// Tracks are numbered from 1. Any other number gives null.
const char* card_track(int track) { return track >= 1 && track <= 3 ? tracks[track - 1] : nullptr; }
