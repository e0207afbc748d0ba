#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.hpp"

namespace planomat {

// What a web hook is told of.
enum class NotifyEvent { failure, recovery };

// One finished run as a notification describes it; the entry shares the run's output.
struct RunFacts {
  std::string task;
  RunEntry entry;
  std::string error;  // the run's error text; empty for a success
};

inline constexpr std::size_t kNotifiedOutput = 4096;

// The JSON document posted to a web hook: task, event, outcome, start, duration (nanoseconds),
// exit_code or reason, the output's last 4 KiB, host and `text`, the one-line German summary.
// Each of `secrets` found in the output is replaced before the output is cut.
std::string notificationDocument(const RunFacts& run, NotifyEvent event, std::string_view host,
                                 const std::vector<std::string>& secrets);

// The summary alone: Planomat auf srv1: Task "Backup" fehlgeschlagen (exit status 3), ...
std::string notificationText(const RunFacts& run, NotifyEvent event, std::string_view host);

// At most the last `limit` bytes of `output`, starting on a character's first byte, with
// anything that is no UTF-8 shown as U+FFFD.
std::string outputTail(std::string_view output, std::size_t limit = kNotifiedOutput);

// `text` with each occurrence of each secret replaced by "[entfernt]".
std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace planomat
