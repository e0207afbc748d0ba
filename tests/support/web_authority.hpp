#pragma once

// How a test's web client comes to trust a test CA: on POSIX the CA file goes to the client
// (notify_ca_file); on Windows, whose client takes none, the CA joins the current user's root
// store first (the test prefix's, under Wine) and the client is given none.

#include <string>

namespace planomat::testing {

// The CA file to hand to platform::makeWebClient for trusting the PEM certificate `authority`.
std::string clientAuthority(const std::string& authority);

}  // namespace planomat::testing
