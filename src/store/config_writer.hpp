#pragma once

#include <string>

#include "store/config.hpp"

namespace planomat {

// The configuration as the text of tasks.json: fixed key order in lower case, two blanks of
// indentation per level, empty optional keys left out, no line feed after the closing brace.
// Each task's Interval and Enabled are copied under that task's lock, one task at a time.
std::string writeConfig(const Config& config);

// One task object as the configuration writes it, at the outer level: what a reload compares
// to tell a changed task from an unchanged one.
std::string writeTaskEntry(const Task& task);

}  // namespace planomat
