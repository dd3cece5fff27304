// The exit statuses of vantro-cli: those of a board's work (station/exit_status.h).
#pragma once

#include "station/exit_status.h"
