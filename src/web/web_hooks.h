// The board's restart as the web server's downloads and its reset form ask for it: the
// application core's reset_gw, which ends the process. Tests put a stand-in in its place that
// records the cause and returns; callers end what they were doing should it return.
#pragma once

using WebRestart = void (*)(const char* cause);

void web_restart(const char* cause);
// Null puts the board's restart back.
void set_web_restart_stand_in(WebRestart stand_in);
