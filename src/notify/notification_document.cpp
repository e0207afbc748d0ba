#include "notify/notification_document.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include "base/json_string.hpp"
#include "base/utf8_repair.hpp"
#include "logging/log.hpp"
#include "logging/time_text.hpp"

namespace planomat {
namespace {

constexpr std::string_view kExitStatus = "exit status ";
constexpr std::string_view kRemoved = "[entfernt]";

// The code of "exit status 3" or "exit status 0xc0000005"; none for any other error.
std::optional<std::uint32_t> exitCodeOf(std::string_view error) {
  if (!error.starts_with(kExitStatus)) return std::nullopt;
  std::string_view digits = error.substr(kExitStatus.size());
  int base = 10;
  if (digits.starts_with("0x")) {
    digits.remove_prefix(2);
    base = 16;
  }
  std::uint32_t code = 0;
  auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), code, base);
  if (failed != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return code;
}

// Why the run failed, for readers: the exit status, or what ended it without one.
std::string failureReason(const RunFacts& run) {
  switch (run.entry.Outcome) {
    case RunOutcome::timeout:
      return "Zeitlimit überschritten";
    case RunOutcome::cancelled:
      return "abgebrochen";
    case RunOutcome::missing:
      return "Script nicht gefunden";
    case RunOutcome::success:
    case RunOutcome::error:
      break;
  }
  return run.error.empty() ? "Fehler" : run.error;
}

// Line breaks and other control characters become blanks, so the summary stays one line.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text;
}

std::string secondsText(Duration duration) {
  auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count() / 100;
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " s";
}

void member(std::string& out, std::string_view key, std::string_view text) {
  out += out.size() > 1 ? "," : "";
  appendJsonString(out, key);
  out += ':';
  appendJsonString(out, text);
}

void numberMember(std::string& out, std::string_view key, long long value) {
  out += out.size() > 1 ? "," : "";
  appendJsonString(out, key);
  out += ':';
  out += std::to_string(value);
}

}  // namespace

std::string notificationText(const RunFacts& run, NotifyEvent event, std::string_view host) {
  std::string text = "Planomat auf " + std::string(host) + ": Task " + quoteText(run.task);
  text += event == NotifyEvent::failure ? " fehlgeschlagen (" + failureReason(run) + ")"
                                        : " wieder erfolgreich";
  text += ", gestartet " + logTimestamp(run.entry.Time.wall) + ", Dauer " +
          secondsText(run.entry.Duration);
  return oneLine(std::move(text));
}

std::string notificationDocument(const RunFacts& run, NotifyEvent event, std::string_view host,
                                 const std::vector<std::string>& secrets) {
  std::string out = "{";
  member(out, "task", run.task);
  member(out, "event", event == NotifyEvent::failure ? "failure" : "recovery");
  member(out, "outcome", outcomeName(run.entry.Outcome));
  member(out, "start", rfc3339(run.entry.Time.wall));
  numberMember(out, "duration", run.entry.Duration.count());
  if (run.entry.success()) {
    numberMember(out, "exit_code", 0);
  } else if (auto code = exitCodeOf(run.error); code && run.entry.Outcome == RunOutcome::error) {
    numberMember(out, "exit_code", *code);
  } else {
    member(out, "reason", failureReason(run));
  }
  std::string output = run.entry.Output ? *run.entry.Output : std::string();
  member(out, "output", outputTail(withoutSecrets(std::move(output), secrets)));
  member(out, "host", host);
  member(out, "text", notificationText(run, event, host));
  return out + "}";
}

std::string outputTail(std::string_view output, std::size_t limit) {
  if (output.size() > limit) {
    output.remove_prefix(output.size() - limit);
    // A character cut at the front is left out whole rather than shown as U+FFFD.
    for (int skipped = 0; skipped < 3 && !output.empty() &&
                          (static_cast<unsigned char>(output.front()) & 0xC0) == 0x80;
         ++skipped) {
      output.remove_prefix(1);
    }
  }
  return repairUtf8(output);
}

std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRemoved.size())) {
      text.replace(at, secret.size(), kRemoved);
    }
  }
  return text;
}

}  // namespace planomat
