// Terminal output of tovimgr: the global switches, informational printing that is silent in
// JSON mode, the yes/no question, the progress spinner, colours and the %q quoting.
//
// Not thread-safe except where said: the switches are set on the command's thread before any
// task starts, and the spinner's suffix may be set from several tasks.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovi::mgr {

struct Switches {
  bool json = false;
  bool color = false;
  bool interactive = false;
  bool force = false;
  std::string billing;
  bool progress = false;
};
// The process-wide switches.
Switches& G();

// Prints to standard output unless JSON mode is on; a text that begins "[Warning]" or "[Error]"
// goes to standard error.
void Print(std::string_view text);
void Println(std::string_view text);
// Text wrapped in the colour escape (attributes such as "31" or "31;4") when colour is on.
std::string Colored(std::string_view attributes, std::string_view text);
// `text` in double quotes, backslashes and double quotes escaped.
std::string Quote(std::string_view text);

// Asks (interactive) or decides by the force switch, printing a warning. `yes` is the
// answer; returns false with `error` set when reading the answer failed.
bool Confirm(const std::string& statement, std::string question, bool* yes, std::string* error);

// Shows `label` and the numbered `items` and reads the chosen number from standard input.
// False with `error` set when no answer or no valid number comes. Thread-safe: concurrent
// questions are asked one after the other.
bool AskChoice(const std::string& label, const std::vector<std::string>& items, std::string* chosen,
               std::string* error);

// Progress shown while a command works. In interactive mode with standard output on a
// terminal it animates one line (a frame every 100 ms, then the suffix) that Stop erases;
// elsewhere each suffix is printed as one "- text" line, and nothing at all in JSON mode.
// Print and Println erase a drawn spinner line first, so their text never runs into it.
// Thread-safe: the suffix may be set from several tasks while the animation runs.
class Spinner {
 public:
  Spinner() = default;
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;
  ~Spinner();

  void Start();
  void Stop();
  void Suffix(const std::string& text);
  void StartWithSuffix(const std::string& text);

 private:
  void Animate();
  void DrawLocked();  // needs mutex_ and the output lock

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::string suffix_;
  bool running_ = false;
  bool colored_ = false;
  size_t frame_ = 0;
  std::thread task_;
};

}  // namespace tovi::mgr
