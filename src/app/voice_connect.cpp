#include "app/voice_connect.h"

std::atomic<std::int32_t> g_uiConId[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
