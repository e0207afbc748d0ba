#pragma once

// Access control as the running service holds it: who may log in, and the audit log.

#include <memory>
#include <string>
#include <vector>

#include "access/accounts.hpp"
#include "access/audit_log.hpp"
#include "access/authenticator.hpp"

namespace planomat::access {

struct Access {
  Access(AccountTable table, AuthenticatorLimits limits)
      : authenticator(std::move(table), limits) {}

  Authenticator authenticator;
  std::unique_ptr<AuditLog> audit;  // null without "audit_log"

  void record(const AuditRecord& entry) const {
    if (audit) audit->record(entry);
  }
};

// The access rules of a configuration that the load has checked; should the check fail all
// the same, no one is let in. The audit log, when named, goes to the real files.
std::shared_ptr<Access> makeAccess(const std::string& username, const std::string& password,
                                   const std::vector<Entry>& users,
                                   const std::vector<Entry>& tokens, const std::string& auditPath,
                                   AuthenticatorLimits limits = {});

}  // namespace planomat::access
