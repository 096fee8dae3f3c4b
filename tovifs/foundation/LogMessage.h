// The few records an operator keeps in a persistent log file ("Start-up: ", "Stats: ",
// "exit: "), written to standard error and/or appended to the `logfile` of the option set.
#pragma once

#include <string>

namespace tovi {

class OptionSet;

// One record. Short-lived: made, written once, dropped. Thread-safe: records may be written
// from any thread; the only shared state (the failed log-file name) is guarded by a mutex.
class LogMessage {
 public:
  // Takes the targets for a record of `level` from `set` (OptionSet::LogTargets) and a copy of
  // its log-file name.
  LogMessage(const OptionSet& set, int level);
  virtual ~LogMessage() = default;

  // Writes the formatted record: to standard error as it is; to the log file (opened for
  // appending, 0600, in the process temporary directory for a relative name, and closed
  // again) after the prefix "<UTC %F@%T>:<pid>:". A log file that cannot be opened is
  // remembered by name and not tried again; no message is written about it.
  LogMessage& Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  LogMessage& Puts(const char* text);

  bool to_stderr() const { return to_stderr_; }
  bool to_file() const { return to_file_; }

 private:
  std::string logfile_name_;
  bool to_stderr_;
  bool to_file_;
};

// The name whose opening failed last ("" when none); for tests.
std::string FailedLogFileName();

}  // namespace tovi
