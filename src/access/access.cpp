#include "access/access.hpp"

#include "logging/log.hpp"

namespace planomat::access {

std::shared_ptr<Access> makeAccess(const std::string& username, const std::string& password,
                                   const std::vector<Entry>& users,
                                   const std::vector<Entry>& tokens, const std::string& auditPath,
                                   AuthenticatorLimits limits) {
  auto table = buildAccountTable(username, password, users, tokens);
  auto access = std::make_shared<Access>(table ? std::move(*table) : AccountTable{}, limits);
  if (!auditPath.empty()) {
    access->audit = std::make_unique<AuditLog>(platform::realHistoryFileSystem(), auditPath,
                                               [](std::string_view line) { logLine(line); });
  }
  return access;
}

}  // namespace planomat::access
