#pragma once

#include "Options.h"

namespace velaplay {

// Makes three sample clips in options.outDir, plays them as one programme (with an effect
// from the effect folder when GPU effects are supported), and writes the signal log, a
// contact sheet and a summary there. Returns the exit code.
int runDemo(const Options& options);

// Runs a programme per `options`, writing the signal lines to `out`. Returns the exit code.
int runPlayer(const Options& options, FILE* out);

}  // namespace velaplay
