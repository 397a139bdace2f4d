// The settings check of `orvsrv32 --check-config`: the settings file of the current folder read
// as the server's start reads it, every numbered error that start would raise for its settings
// collected, and nothing opened, written or created.
#pragma once

#include <string>
#include <vector>

struct SettingsFault {
    int number;
    std::string text; // the recorded text, as the error log shows it
};

struct SettingsCheck {
    std::vector<SettingsFault> faults;
    std::vector<std::string> notes; // things worth knowing that are not settings errors
};

// Each module's settings are read on their own, so that a fault in one does not hide another's;
// a module is read again after each fault until it raises nothing new (a value out of range is
// reported once, then read corrected). A file that cannot be read ends the check at once.
SettingsCheck check_settings();
