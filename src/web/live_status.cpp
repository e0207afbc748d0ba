#include "web/live_status.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/json_string.hpp"
#include "platform/platform.hpp"

namespace planomat {
namespace {

std::string_view jsonBool(bool value) { return value ? "true" : "false"; }

void appendTime(std::string& out, std::string_view key, const TimePoint& time) {
  if (time.isZero()) return;
  out.append(",\"").append(key).append("\":");
  appendJsonString(out, rfc3339(time.wall));
}

void appendRun(std::string& out, const RunEntry& entry) {
  out += "{\"time\":";
  appendJsonString(out, rfc3339(entry.Time.wall));
  out += ",\"duration\":" + std::to_string(entry.Duration.count());
  out.append(",\"outcome\":\"").append(outcomeName(entry.Outcome)).append("\"");
  out.append(",\"manual\":").append(jsonBool(entry.manual())).append("}");
}

std::string offsetText(int seconds) {
  int magnitude = std::abs(seconds) / 60;
  char text[16];
  std::snprintf(text, sizeof text, "%c%02d:%02d", seconds < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return text;
}

}  // namespace

std::string taskStateJson(const TaskStatus& status, std::size_t runs) {
  std::string out = "{\"name\":";
  appendJsonString(out, status.name);
  out.append(",\"enabled\":").append(jsonBool(status.enabled));
  out.append(",\"running\":").append(jsonBool(status.running));
  out.append(",\"waiting\":").append(jsonBool(status.waiting));
  if (status.running) appendTime(out, "running_since", status.runStarted);
  appendTime(out, "next_run", status.nextRun);
  out += ",\"runs\":[";
  if (status.history) {
    std::size_t count = std::min(runs, status.history->size());
    for (std::size_t i = 0; i < count; ++i) {
      if (i) out += ',';
      appendRun(out, (*status.history)[i]);
    }
  }
  out += "]}";
  return out;
}

std::string zoneJson(std::chrono::system_clock::time_point wall) {
  platform::LocalTime local = platform::toLocalTime(wall);
  std::string offset = offsetText(local.utcOffsetSeconds);
  std::string out = "{\"name\":";
  appendJsonString(out, local.zoneAbbreviation.empty() ? "UTC" + offset : local.zoneAbbreviation);
  out += ",\"offset\":\"" + offset + "\"}";
  return out;
}

std::string statusJson(std::string_view zone, const std::vector<std::string>& tasks) {
  std::string out = "{\"zone\":";
  out.append(zone).append(",\"tasks\":[");
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i) out += ',';
    out += tasks[i];
  }
  out += "]}";
  return out;
}

}  // namespace planomat
