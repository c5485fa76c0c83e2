// Replay: recorded measurement lines from in, through the frequency
// discipline, with the frequency changes it asks for simulated in the
// offsets. No socket, no clock, no kernel frequency.
#pragma once

#include <cstdio>

// Runs to the end of in; gives the exit status: 0 at the end of input, 2
// after "Replay input error" for a line that is not a measurement line.
int replay_samples(std::FILE* in, std::FILE* out, std::FILE* err);
