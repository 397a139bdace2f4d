#include "server/check_config.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include "server/core/errorsys.h"
#include "server/core/inisys.h"
#include "server/core/port.h"
#include "server/core/protocol.h"
#include "server/devices/cardreader.h"
#include "server/devices/display.h"
#include "server/devices/printer.h"
#include "server/hosts/host.h"

namespace {

// A module part raises at most one new fault per reading; a bound on the readings keeps a fault
// that comes back with a new text each time from looping.
constexpr int READINGS_MAX = 64;

SettingsCheck* result = nullptr;

// Takes what the last reading raised; answers whether any of it is new.
bool harvest() {
    bool fresh = false;
    auto take = [&](int number, const char* text) {
        auto same = [&](const SettingsFault& f) { return f.number == number && f.text == text; };
        if (std::none_of(result->faults.begin(), result->faults.end(), same)) {
            result->faults.push_back(SettingsFault{number, text});
            fresh = true;
        }
    };
    for (int i = 0; i < error_recorded_count(); ++i)
        take(error_recorded_number(i), error_recorded_text(i));
    if (error_pending() && error_recorded_count() == 0)
        take(error_pending(), "");
    error_discard();
    return fresh;
}

void read_part(const std::function<void()>& part) {
    for (int reading = 0; reading < READINGS_MAX; ++reading) {
        part();
        if (!harvest())
            break;
    }
}

void note_link_port() {
    const int port = io_read_settings().port;
    if (error_pending() || port < 1)
        return;
    const std::string path = port_device_path(port - 1);
    std::error_code ec;
    if (!error_pending() && !std::filesystem::exists(path, ec))
        result->notes.push_back("the link port COM" + std::to_string(port) + " is '" + path +
                                "', which does not exist now");
}

} // namespace

SettingsCheck check_settings() {
    SettingsCheck check;
    result = &check;
    error_discard();
    ini_set_check_mode(true);
    ini_load(INI_FILE);
    if (!harvest()) {
        error_check_settings([] { harvest(); });
        read_part([] {
            char name[81];
            ini_get_string("FILES", "ERROR_LOG", "LOG\\ERROR.LOG", name, sizeof name, INI_FILE);
            ini_get_string("FILES", "ERROR_LOG_OLD", "LOG\\ERROR.OLD", name, sizeof name, INI_FILE);
        });
        read_part(note_link_port);
        int hosts = 0;
        read_part([&hosts] { hosts = host_check_general(); });
        for (int i = 0; i < hosts; ++i)
            read_part([i] { host_check_slot(i); });
        read_part(prot_open);
        read_part([] {
            display_open();
            display_close();
        });
        read_part([] {
            printer_open();
            printer_close();
        });
        read_part([] {
            card_open();
            card_close();
        });
    }
    ini_set_check_mode(false);
    result = nullptr;
    return check;
}
