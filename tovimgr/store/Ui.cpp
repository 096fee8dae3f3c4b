#include "tovimgr/store/Ui.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tovimgr/store/Text.h"

namespace tovi::mgr {

Switches& G() {
  static Switches switches;
  return switches;
}

void Print(std::string_view text) {
  if (!G().json)
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void Println(std::string_view text) {
  if (!G().json) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
  }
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
    Println("[Warning] " + statement + ". No changes made.");
  }
  return true;
}

// The animation is left out: in interactive mode the suffix is shown as a plain line too,
// which keeps output usable on any terminal.
void Spinner::Start() {}
void Spinner::Stop() {}

void Spinner::Suffix(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    suffix_ = text;
  }
  Println("- " + Trim(text));
}

void Spinner::StartWithSuffix(const std::string& text) {
  Suffix(text);
}

}  // namespace tovi::mgr
