#include "support/web_authority.hpp"

namespace planomat::testing {

std::string clientAuthority(const std::string& authority) { return authority; }

}  // namespace planomat::testing
