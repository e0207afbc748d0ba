#pragma once

// A Service built by hand with fixed credentials and secret, for handler tests. Its
// configuration file lies in a directory that does not exist, so a save can never land.

#include <string>
#include <utility>

#include "service/config.hpp"
#include "service/service.hpp"

namespace planomat::testing {

struct TestCredentials {
  std::string username = "admin";
  std::string password = "s3cret";
  std::string csrfKey = "K3yK3yK3yK3yK3yK3yK3yK3y";
};

inline LoadedConfig testConfig(const TestCredentials& credentials) {
  LoadedConfig loaded;
  loaded.config.Listen = "127.0.0.1:8080";
  loaded.config.Username = credentials.username;
  loaded.config.Password = credentials.password;
  loaded.config.CSRFSecret = credentials.csrfKey;
  loaded.csrfKey = credentials.csrfKey;
  return loaded;
}

struct TestService {
  explicit TestService(const TestCredentials& credentials = {})
      : file("/nonexistent-planomat-test-dir/tasks.json"),
        service(testConfig(credentials), TimePoint::now(), file) {}

  ConfigFile file;
  Service service;
};

}  // namespace planomat::testing
