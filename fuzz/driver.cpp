// A small coverage-guided fuzzing loop for the targets' LLVMFuzzerTestOneInput. clang 14 cannot
// compile the code base (its libstdc++ <expected> needs newer concepts), so the targets are built
// with g++, which offers -fsanitize-coverage=trace-pc but no libFuzzer; this file stands in.
//
// Usage: fuzz_<target> [-seconds=N] [-seed=N] [-max_len=N] (DIR|FILE)...
// Every file named, and every file in a named directory, runs once; then, for N seconds (0:
// none), mutated inputs run and those that reach new code join the corpus. An input that fails
// is written to crash-<target>-<hash> in the working directory before the process ends.

#include <sanitizer/common_interface_defs.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr std::size_t kMapSize = std::size_t{1} << 16;

// Hit counts per edge of the current input; the driver's own code is not instrumented.
std::uint8_t hits[kMapSize];
// Bucketed counts already seen by any input.
std::uint8_t seen[kMapSize];
std::uintptr_t previousBlock = 0;

const std::string* currentInput = nullptr;
std::string targetName = "fuzz";

}  // namespace

// Called by g++'s -fsanitize-coverage=trace-pc at the start of every basic block.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  auto block = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uint8_t& count = hits[(block ^ previousBlock) & (kMapSize - 1)];
  if (count != 255) ++count;
  previousBlock = block >> 1;
}

namespace {

std::uint8_t bucket(std::uint8_t count) {
  if (count <= 3) return count == 3 ? 4 : count;
  if (count < 8) return 8;
  if (count < 16) return 16;
  if (count < 32) return 32;
  if (count < 128) return 64;
  return 128;
}

void saveCurrentInput() {
  if (currentInput == nullptr) return;
  std::size_t hash = std::hash<std::string>{}(*currentInput);
  char name[96];
  std::snprintf(name, sizeof name, "crash-%s-%016zx", targetName.c_str(), hash);
  if (std::FILE* file = std::fopen(name, "wb")) {
    std::fwrite(currentInput->data(), 1, currentInput->size(), file);
    std::fclose(file);
    std::fprintf(stderr, "fuzz: failing input written to %s\n", name);
  }
  currentInput = nullptr;
}

// Runs one input; true if it reached an edge, or an edge count class, not seen before.
bool runOne(const std::string& input) {
  std::memset(hits, 0, sizeof hits);
  previousBlock = 0;
  currentInput = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  currentInput = nullptr;
  bool fresh = false;
  for (std::size_t i = 0; i < kMapSize; ++i) {
    if (hits[i] == 0) continue;
    std::uint8_t b = bucket(hits[i]);
    if ((seen[i] & b) == 0) {
      seen[i] |= b;
      fresh = true;
    }
  }
  return fresh;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::size_t maxLength) : random_(seed), maxLength_(maxLength) {}

  std::string mutate(const std::vector<std::string>& corpus) {
    std::string input = corpus[below(corpus.size())];
    std::size_t rounds = 1 + below(4);
    for (std::size_t i = 0; i < rounds; ++i) mutateOnce(input, corpus);
    if (input.size() > maxLength_) input.resize(maxLength_);
    return input;
  }

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : random_() % n; }

  void mutateOnce(std::string& input, const std::vector<std::string>& corpus) {
    std::size_t at = below(input.size() + 1);
    switch (below(8)) {
      case 0:  // flip a bit
        if (!input.empty()) input[below(input.size())] ^= static_cast<char>(1 << below(8));
        break;
      case 1:  // any byte
        if (!input.empty()) input[below(input.size())] = static_cast<char>(below(256));
        break;
      case 2:  // insert bytes
        input.insert(at, 1 + below(4), static_cast<char>(below(256)));
        break;
      case 3:  // erase a range
        if (!input.empty()) input.erase(below(input.size()), 1 + below(16));
        break;
      case 4:  // copy a range of this input elsewhere
        if (!input.empty()) {
          std::size_t from = below(input.size());
          input.insert(at, input.substr(from, 1 + below(32)));
        }
        break;
      case 5:  // splice in a piece of another input
      {
        const std::string& other = corpus[below(corpus.size())];
        if (!other.empty()) input.insert(at, other.substr(below(other.size()), 1 + below(64)));
        break;
      }
      case 6:  // a token
        input.insert(at, kTokens[below(std::size(kTokens))]);
        break;
      default:  // a digit run, for lengths, counts and escapes
        input.insert(at, std::to_string(random_() >> below(64)));
        break;
    }
  }

  // Pieces of the targets' input formats, inserted whole.
  static constexpr std::string_view kTokens[] = {"\r\n",
                                                 "\r\n\r\n",
                                                 "%",
                                                 "%2",
                                                 "=",
                                                 "&",
                                                 "\"",
                                                 "\\",
                                                 "\\u",
                                                 "/",
                                                 "..",
                                                 "--",
                                                 ";",
                                                 ":",
                                                 " ",
                                                 "\xc3\xa4",
                                                 "\xe2\x80\xa8",
                                                 "\xf0\x9f\x98\x80",
                                                 "\xed\xa0\x80",
                                                 "\xc0\x80",
                                                 "0",
                                                 "9"};

  std::mt19937_64 random_;
  std::size_t maxLength_;
};

bool option(std::string_view argument, std::string_view name, std::string& value) {
  if (!argument.starts_with(name)) return false;
  value = std::string(argument.substr(name.size()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  targetName = std::filesystem::path(argv[0]).filename().string();
  __sanitizer_set_death_callback(saveCurrentInput);
  // A target's own checks end in abort(), which the sanitizers leave alone.
  std::signal(SIGABRT, [](int) {
    saveCurrentInput();
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
  });

  double seconds = 0;
  std::uint64_t seed = std::random_device{}();
  std::size_t maxLength = 4096;
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    std::string value;
    if (option(argument, "-seconds=", value)) {
      seconds = std::stod(value);
    } else if (option(argument, "-seed=", value)) {
      seed = std::stoull(value);
    } else if (option(argument, "-max_len=", value)) {
      maxLength = std::stoul(value);
    } else if (std::filesystem::is_directory(argument)) {
      for (const auto& entry : std::filesystem::directory_iterator(argument)) {
        if (entry.is_regular_file()) corpus.push_back(readFile(entry.path()));
      }
    } else {
      corpus.push_back(readFile(argument));
    }
  }

  for (const std::string& input : corpus) runOne(input);
  std::fprintf(stderr, "fuzz: %s replayed %zu inputs\n", targetName.c_str(), corpus.size());
  if (seconds <= 0) return 0;
  if (corpus.empty()) corpus.emplace_back();

  std::fprintf(stderr, "fuzz: %s for %.0f s, -seed=%llu\n", targetName.c_str(), seconds,
               static_cast<unsigned long long>(seed));
  Mutator mutator(seed, maxLength);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int batch = 0; batch < 64; ++batch, ++runs) {
      std::string input = mutator.mutate(corpus);
      if (runOne(input)) corpus.push_back(std::move(input));
    }
  }
  std::size_t edges = 0;
  for (std::uint8_t classes : seen) edges += classes != 0;
  std::fprintf(stderr, "fuzz: %s ran %llu inputs, corpus %zu, edges %zu\n", targetName.c_str(),
               static_cast<unsigned long long>(runs), corpus.size(), edges);
  return 0;
}
