/*
 * Prints messages, asks questions and animates the progress line. The printing functions and the
 * spinner's thread share one output lock and one flag for a drawn line, so whoever writes next
 * first erases the frame. A spinner keeps its own state under its own mutex; where both locks are
 * held, that mutex is taken first and the output lock second. Start launches the drawing thread,
 * and Stop ends it, joins it and clears the line. Confirm falls back on the force switch when
 * nobody can be asked.
 */
#include "tovimgr/store/Ui.h"

#include <chrono>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <iostream>

#include <unistd.h>

#include "tovimgr/store/Text.h"

namespace tovi::mgr {

Switches& G() {
  static Switches switches;
  return switches;
}

namespace {

// Serialises writes to standard output between the spinner's task and the printing
// functions; `drawn` is true while a spinner line stands at the cursor's line.
std::mutex& OutputLock() {
  static std::mutex lock;
  return lock;
}
bool drawn = false;

constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                   "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr char kEraseLine[] = "\r\x1b[K";

// Needs OutputLock.
void EraseDrawnLocked() {
  // Without this test, output sent to a file or pipe would receive escape sequences although no
  // frame was ever drawn.
  if (drawn) {
    std::fputs(kEraseLine, stdout);
    drawn = false;
  }
}

// Warnings and errors go to standard error, so that what reads a command's output (a list, a
// pairing's name) never takes a warning for part of it.
FILE* StreamFor(std::string_view text) {
  return text.rfind("[Warning]", 0) == 0 || text.rfind("[Error]", 0) == 0 ? stderr : stdout;
}

}  // namespace

void Print(std::string_view text) {
  if (G().json)
    return;
  std::lock_guard<std::mutex> out(OutputLock());
  EraseDrawnLocked();
  FILE* stream = StreamFor(text);
  // The erase sequence sits in stdout's buffer; left there, it could reach the terminal after the
  // warning and wipe it.
  if (stream == stderr)
    std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stream);
}

void Println(std::string_view text) {
  if (G().json)
    return;
  std::lock_guard<std::mutex> out(OutputLock());
  EraseDrawnLocked();
  FILE* stream = StreamFor(text);
  if (stream == stderr)
    std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

bool AskChoice(const std::string& label, const std::vector<std::string>& items, std::string* chosen,
               std::string* error) {
  static std::mutex mutex;  // one question on the terminal at a time
  std::lock_guard<std::mutex> lock(mutex);
  std::printf("%s\n", label.c_str());
  for (size_t i = 0; i < items.size(); ++i)
    std::printf("  %zu) %s\n", i + 1, items[i].c_str());
  std::printf("Number: ");
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) {
    *error = "selection cancelled";
    return false;
  }
  const long n = std::atol(line.c_str());
  // Text without a leading number becomes 0 and is refused here. Testing n < 1 first keeps a
  // negative number out of the unsigned cast.
  if (n < 1 || static_cast<size_t>(n) > items.size()) {
    *error = "invalid selection";
    return false;
  }
  *chosen = items[n - 1];
  return true;
}

std::string Colored(std::string_view attributes, std::string_view text) {
  if (!G().color)
    return std::string(text);
  return "\x1b[" + std::string(attributes) + "m" + std::string(text) + "\x1b[0m";
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

bool Confirm(const std::string& statement, std::string question, bool* yes, std::string* error) {
  *yes = false;
  if (G().interactive) {
    for (;;) {
      Print(statement + ".");
      std::fputs(Colored("33", " " + question + " [y/n]: ").c_str(), stdout);
      std::fflush(stdout);
      std::string line;
      if (!std::getline(std::cin, line)) {
        *error = "EOF";
        return false;
      }
      const std::string answer = Lower(Trim(line));
      if (answer == "y" || answer == "yes") {
        *yes = true;
        return true;
      }
      if (answer == "n" || answer == "no")
        return true;
    }
  }
  std::string outcome = ". Replacing it.";
  // The question becomes a statement: "Use the old key?" loses "Use " and the question mark and
  // ends the warning as ". Using the old key."
  if (question.rfind("Use ", 0) == 0) {
    question = question.substr(4);
    if (!question.empty() && question.back() == '?')
      question.pop_back();
    outcome = ". Using " + question + ".";
  }
  if (G().force) {
    Println("[Warning] " + statement + outcome);
    *yes = true;
  } else {
    // A refusal still returns true with `yes` false; a false return is kept for a failed read.
    Println("[Warning] " + statement + ". No changes made.");
  }
  return true;
}

namespace {

// The animation needs someone watching: interactive mode and standard output on a terminal.
bool Animated() {
  return G().interactive && !G().json && ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace

Spinner::~Spinner() { Stop(); }

void Spinner::DrawLocked() {
  std::string line = kFrames[frame_ % std::size(kFrames)];
  if (colored_)
    line = "\x1b[34;1m" + line + "\x1b[0m";
  std::fputs(kEraseLine, stdout);
  std::fputs((line + suffix_).c_str(), stdout);
  std::fflush(stdout);
  drawn = true;
}

void Spinner::Animate() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
    {
      std::lock_guard<std::mutex> out(OutputLock());
      DrawLocked();
    }
    ++frame_;
    // Waiting releases mutex_, which lets Suffix and Stop in between frames. The predicate ends
    // the wait at once when Stop clears running_.
    wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !running_; });
  }
}

void Spinner::Start() {
  if (!Animated())
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Assigning a new thread over a joinable task_ would terminate the program.
  if (running_)
    return;
  colored_ = G().color && G().interactive;
  running_ = true;
  task_ = std::thread([this] { Animate(); });
}

void Spinner::Stop() {
  std::thread task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_)
      return;
    running_ = false;
    // Moving the thread out under the lock leaves one caller to join it when Stop is called twice.
    task = std::move(task_);
  }
  wake_.notify_all();
  // Joined without mutex_, which Animate must take again before it can see running_ false and
  // return.
  task.join();
  std::lock_guard<std::mutex> out(OutputLock());
  EraseDrawnLocked();
  std::fflush(stdout);
}

void Spinner::Suffix(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    suffix_ = text;
  }
  if (!Animated())
    Println("- " + Trim(text));
}

void Spinner::StartWithSuffix(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before Start, so that the first frame already shows it.
    suffix_ = text;
  }
  if (Animated())
    Start();
  else
    Println("- " + Trim(text));
}

}  // namespace tovi::mgr
