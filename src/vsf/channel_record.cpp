/*
 * Passes both resets straight on, with no check of its own.
 */
#include "vsf/channel_record.h"

void init_channel(int channel) { app::reset_channel_fully(channel); }

void init_channel_flags(int channel) { app::reset_channel(channel); }
