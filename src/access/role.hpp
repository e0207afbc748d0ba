#pragma once

#include <optional>
#include <string_view>

namespace planomat::access {

// What an account or token may do; each role includes the ones before it.
enum class Role {
  viewer,     // the page, its status documents, live output and metrics
  operator_,  // also run now, cancel and switch on or off
  admin,      // also change a schedule, read the audit log and whatever edits the service later
};

inline std::optional<Role> parseRole(std::string_view text) {
  if (text == "viewer") return Role::viewer;
  if (text == "operator") return Role::operator_;
  if (text == "admin") return Role::admin;
  return std::nullopt;
}

inline std::string_view roleName(Role role) {
  switch (role) {
    case Role::viewer:
      return "viewer";
    case Role::operator_:
      return "operator";
    case Role::admin:
      return "admin";
  }
  return "viewer";
}

inline bool allows(Role held, Role needed) {
  return static_cast<int>(held) >= static_cast<int>(needed);
}

}  // namespace planomat::access
