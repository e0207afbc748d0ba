#pragma once

// The web hook receiver that the test run starts on loopback (support/hook_receiver.py, a
// fixture of ctest), seen from a test: its folder, ports and test CA, and the requests it has
// received. Tests that run side by side share it and tell theirs apart by a path prefix.

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/environment.hpp"
#include "support/scratch_directory.hpp"

namespace planomat::testing {

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string body;
};

class HookReceiver {
 public:
  // Reads the folder from PLANOMAT_HOOK_RECEIVER; `ready()` tells whether it was found.
  HookReceiver() {
    auto folder = environment("PLANOMAT_HOOK_RECEIVER");
    if (!folder) return;
    folder_ = fromUtf8(*folder);
    std::ifstream in(folder_ / "ports");
    std::stringstream text;
    text << in.rdbuf();
    boost::json::error_code error;
    auto ports = boost::json::parse(text.str(), error);
    if (error || !ports.is_object()) return;
    https_ = portOf(ports, "https");
    wrong_ = portOf(ports, "wrong");
    http_ = portOf(ports, "http");
    std::random_device random;
    prefix_ = "/t" + std::to_string(random()) + std::to_string(random());
  }

  bool ready() const { return https_ != 0; }
  static constexpr const char* kMissing =
      "no receiver: run through ctest, whose fixture HookReceiver.Start sets "
      "PLANOMAT_HOOK_RECEIVER";

  std::string authority() const { return utf8(folder_ / "ca.pem"); }
  // Addresses under this test's own prefix: good certificate, another CA's, plain HTTP.
  std::string https(const std::string& path) const { return url("https", https_, path); }
  std::string wrongCertificate(const std::string& path) const { return url("https", wrong_, path); }
  std::string http(const std::string& path) const { return url("http", http_, path); }
  const std::string& prefix() const { return prefix_; }

  // This test's requests so far, in the order of arrival.
  std::vector<ReceivedRequest> requests() const {
    std::vector<ReceivedRequest> mine;
    std::ifstream in(folder_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      boost::json::error_code error;
      auto value = boost::json::parse(line, error);
      if (error || !value.is_object()) continue;  // a line still being written
      const auto& object = value.as_object();
      std::string path(object.at("path").as_string());
      if (!path.starts_with(prefix_ + "/")) continue;
      mine.push_back({std::string(object.at("method").as_string()), path.substr(prefix_.size()),
                      std::string(object.at("body").as_string())});
    }
    return mine;
  }

 private:
  static int portOf(const boost::json::value& ports, const char* name) {
    const auto* port = ports.as_object().if_contains(name);
    return port && port->is_int64() ? static_cast<int>(port->as_int64()) : 0;
  }
  std::string url(const char* scheme, int port, const std::string& path) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + prefix_ + path;
  }

  std::filesystem::path folder_;
  int https_ = 0;
  int wrong_ = 0;
  int http_ = 0;
  std::string prefix_;
};

}  // namespace planomat::testing
