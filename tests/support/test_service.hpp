#pragma once

// A Service built by hand with fixed credentials and secret, for handler tests. Unless a test
// names one, its configuration file lies in a directory that does not exist, so a save can
// never land.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/service.hpp"
#include "store/config.hpp"

namespace planomat::testing {

// Standard Base64 with padding, written out here so tests do not check the server's decoder
// with itself.
inline std::string base64Of(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
    unsigned bits = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      bits = (bits << 8) | (i < count ? static_cast<unsigned char>(bytes[at + i]) : 0u);
    }
    for (std::size_t i = 0; i < 4; ++i) {
      encoded += i <= count ? kAlphabet[(bits >> (18 - 6 * i)) & 63] : '=';
    }
  }
  return encoded;
}

// An Authorization header value for "user:password".
inline std::string basic(std::string_view credentials) { return "Basic " + base64Of(credentials); }

struct TestCredentials {
  std::string username = "admin";
  std::string password = "s3cret";
  std::string csrfKey = "K3yK3yK3yK3yK3yK3yK3yK3y";

  // The Authorization header value a browser sends for these credentials.
  std::string authorization() const { return basic(username + ":" + password); }
  // The token the page hands out for this key.
  std::string token() const { return csrfKey + ":1"; }
};

inline const std::string kUnsavableConfigPath = "/nonexistent-planomat-test-dir/tasks.json";

inline LoadedConfig testConfig(const TestCredentials& credentials) {
  LoadedConfig loaded;
  loaded.config.Listen = "127.0.0.1:8080";
  loaded.config.Username = credentials.username;
  loaded.config.Password = credentials.password;
  loaded.config.CSRFSecret = credentials.csrfKey;
  loaded.csrfKey = credentials.csrfKey;
  return loaded;
}

inline TaskPtr makeTask(std::string name, std::string path, std::string interval = "",
                        bool enabled = false, std::string timeout = "") {
  auto task = std::make_shared<Task>();
  task->Name = std::move(name);
  task->Path = std::move(path);
  task->Timeout = std::move(timeout);
  task->setSchedule(std::move(interval), enabled);
  return task;
}

// What a TestService is built from beyond the credentials.
struct TestSetup {
  TestCredentials credentials;
  std::optional<std::vector<TaskPtr>> tasks;
  std::string scriptsDir;
  std::string configPath = kUnsavableConfigPath;
  // The clock, timers and processes of the service; the real ones unless a test gives its own.
  Env* env = nullptr;
  std::optional<std::int64_t> maxConcurrentRuns = std::nullopt;
};

// The configuration as the loader would give it: the tasks listed and indexed by name, the
// later of two namesakes winning.
inline LoadedConfig testConfig(const TestSetup& setup) {
  LoadedConfig loaded = testConfig(setup.credentials);
  loaded.config.ScriptsDir = setup.scriptsDir;
  loaded.config.Tasks = setup.tasks;
  loaded.config.MaxConcurrentRuns = setup.maxConcurrentRuns;
  if (setup.tasks) {
    for (const TaskPtr& task : *setup.tasks) loaded.tasksByName[task->Name] = task;
  }
  return loaded;
}

struct TestService {
  explicit TestService(const TestCredentials& credentials = {})
      : file(kUnsavableConfigPath), service(realEnv(), testConfig(credentials), file) {}

  explicit TestService(const TestSetup& setup)
      : file(setup.configPath, setup.env ? setup.env->configFiles() : realEnv().configFiles()),
        service(setup.env ? *setup.env : realEnv(), testConfig(setup), file) {}

  ConfigFile file;
  Service service;
};

}  // namespace planomat::testing
