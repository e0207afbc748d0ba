#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace planomat {

// Builds the JSON value of a run setting from the parser's events, for parseRunSettings to
// read as a whole. Containers are opened and closed in order, so a pointer to an open one stays
// valid: only the innermost one grows.
class ValueCapture {
 public:
  // Adds a scalar, or opens a container when `value` is an empty array or object.
  void add(boost::json::value value) {
    boost::json::value* placed = nullptr;
    if (open_.empty()) {
      root_ = std::move(value);
      placed = &root_;
    } else if (open_.back()->is_array()) {
      placed = &open_.back()->get_array().emplace_back(std::move(value));
    } else {
      boost::json::object& object = open_.back()->get_object();
      if (object.contains(key_) && !repeatedKey_) repeatedKey_ = key_;
      placed = &(object[key_] = std::move(value));
    }
    if (placed->is_array() || placed->is_object()) open_.push_back(placed);
  }
  void key(std::string key) { key_ = std::move(key); }
  // Closes the innermost container; true when that completes the value.
  bool close() {
    open_.pop_back();
    return open_.empty();
  }
  boost::json::value take() { return std::exchange(root_, nullptr); }
  // A key that an object of the value held twice, which the value keeps only once.
  std::optional<std::string> takeRepeatedKey() { return std::exchange(repeatedKey_, std::nullopt); }

 private:
  boost::json::value root_;
  std::vector<boost::json::value*> open_;
  std::string key_;
  std::optional<std::string> repeatedKey_;
};

}  // namespace planomat
