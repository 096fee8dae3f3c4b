// The tovimgr command line: global switches, the commands and their flags, the start-up step
// and the exit codes. Every failure ends with a non-zero exit code and a message on standard
// error; warnings and cancellations end with 0.
#pragma once

namespace tovi::mgr {

// Runs one command; returns the process exit code. Never throws.
int RunApp(int argc, char** argv);

}  // namespace tovi::mgr
