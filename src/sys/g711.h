// G.711 code conversion between A-law and mu-law, one code word at a time, by the code
// conversion tables (no linear intermediate). Pure: any thread, the playback feeders included.
#pragma once

// The argument's low 8 bits are an A-law code word; returns the mu-law code word (0..255).
int ConvertAtoUlaw(int code);
// The argument's low 8 bits are a mu-law code word; returns the A-law code word (0..255).
int ConvertUtoAlaw(int code);
