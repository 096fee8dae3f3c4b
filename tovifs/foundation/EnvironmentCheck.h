// The environment settings tovifs reads, checked once at start: a value that cannot be taken is
// named in a warning and the setting's default stands (the variable is removed from the
// environment, so every reader sees it unset), or, where a default would surprise the user, the
// start is refused.
#pragma once

#include <string>
#include <vector>

namespace tovi {

struct EnvironmentProblem {
  std::string text;    // names the variable, its value, what it must be and what happens
  bool fatal = false;  // nothing may start with this value
};

// Checks every environment setting of the table in EnvironmentCheck.cpp. Each value that falls
// back to its default is removed from the environment. Call at start, before any other thread
// runs (unsetenv is not thread-safe). Returns the problems found, in the table's order.
std::vector<EnvironmentProblem> CheckEnvironmentSettings();

}  // namespace tovi
