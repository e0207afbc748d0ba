// Throughput of the JSON string form on 1 MiB outputs, the size of the largest run output.

#include <chrono>
#include <cstdio>
#include <string>

#include "base/json_string.hpp"

namespace {

constexpr std::size_t kMiB = 1 << 20;

std::string plainAscii() {
  std::string text;
  while (text.size() < kMiB) text += "Copying file 0042 of 1000 to /mnt/backup/share ... done\n";
  text.resize(kMiB);
  return text;
}

// The lines of the HTTP bench's large document: an escape every few bytes (< > & CR LF).
std::string serviceLog() {
  std::string text;
  for (int line = 0; text.size() < kMiB; ++line) {
    text += "Zeile " + std::to_string(line) + ": Sicherung <ok> & weiter\r\n";
  }
  text.resize(kMiB);
  return text;
}

// German log text with umlauts, markup, tabs, a separator and invalid bytes mixed in.
std::string mixedText() {
  std::string text;
  while (text.size() < kMiB) {
    text += "Gr\u00fc\u00dfe aus M\u00fcnchen \u20ac <b>fett</b> & \"zitiert\"\t\r\n";
    text += "\xff\xfe Pfad C:\\Skripte\\sichern.ps1 \u2028 \U0001F600 ok\n";
  }
  text.resize(kMiB);
  return text;
}

void measure(const char* label, const std::string& text) {
  constexpr int kRounds = 200;  // one task's full history
  std::string out;
  auto start = std::chrono::steady_clock::now();
  std::size_t written = 0;
  for (int round = 0; round < kRounds; ++round) {
    out.clear();
    planomat::appendJsonString(out, text);
    written += out.size();
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  double megabytes = static_cast<double>(text.size()) * kRounds / 1e6;
  std::printf("json_string %-12s %8.1f MB/s  (%d x 1 MiB in %.3f s, %zu bytes out)\n", label,
              megabytes / elapsed.count(), kRounds, elapsed.count(), written / kRounds);
}

}  // namespace

int main() {
  measure("plain ASCII", plainAscii());
  measure("service log", serviceLog());
  measure("mixed text", mixedText());
}
