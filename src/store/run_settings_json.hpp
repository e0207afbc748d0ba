#pragma once

// The run settings of a task in their JSON form: read from a task object's members and written
// back. One reader for tasks.json and for whatever else takes a task's settings as JSON.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/run_settings.hpp"

namespace planomat {

// The keys of a task object that hold its run settings, in writing order.
inline constexpr std::string_view kRunSettingKeys[] = {"arguments", "environment", "working_dir",
                                                       "interpreter", "success_codes"};

// The run settings given by those members of `members` whose keys are run setting keys, spelt
// as above; other members are left to the caller. A key that is missing or null keeps its
// default. A malformed value fails with a German text that names the key, such as
// "\"success_codes\" muss eine nicht leere Liste ganzer Zahlen von 0 bis 4294967295 sein".
Result<RunSettings> parseRunSettings(const boost::json::object& members);

// The settings that differ from the defaults, as members of a task object in writing order.
boost::json::object runSettingsJson(const RunSettings& settings);

// The members of runSettingsJson, each value in the form tasks.json is written in: the value
// opened on a line at `level`, two blanks of indentation per level, strings in the JSON string
// form.
std::vector<std::pair<std::string_view, std::string>> runSettingMembers(const RunSettings& settings,
                                                                        std::size_t level);

}  // namespace planomat
