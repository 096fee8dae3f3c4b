// The QuillbridgeExt command line: pin, unpin and reset items of a mounted volume, show which
// sub-menu entries a selection would offer, and paste (copy or move) files with the parallel
// copy engine. Failures give a message on standard error and a non-zero exit code.
#pragma once

#include <iosfwd>

namespace tovi::shellext {

class VolumeAccess;

// Runs one command; returns the exit code (0 success, 1 a failed item or refused path, 2 bad
// arguments). `progress_to_terminal` selects the one-line progress display; otherwise plain
// lines are written. Never throws.
int RunApp(int argc, char** argv, VolumeAccess& volumes, std::ostream& out, std::ostream& err,
           bool progress_to_terminal);

// RunApp on the real volumes and standard streams (the progress line when standard error is
// a terminal).
int RunMain(int argc, char** argv);

}  // namespace tovi::shellext
