#include "core/settings.h"

miner_settings settings;
