// The private-profile reader and writer live in common/ (shared with the monitor); programs that
// edit "NUVRAAPI.INI" may include them under this name.
#pragma once

#include "common/profile.h"
