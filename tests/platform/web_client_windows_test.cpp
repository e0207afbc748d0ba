#include "platform/web_client.hpp"

#include <gtest/gtest.h>

namespace planomat {
namespace {

// WinHTTP trusts the system's store alone; a CA file is refused rather than quietly ignored.
TEST(WindowsWebClient, RefusesACaFileAndNamesTheStoreInstead) {
  auto client = platform::makeWebClient("intern-ca.pem");
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().message.find("certlm.msc"), std::string::npos) << client.error().message;
  EXPECT_TRUE(platform::makeWebClient(""));
}

TEST(WindowsWebClient, NamesThisMachine) { EXPECT_FALSE(platform::hostName().empty()); }

}  // namespace
}  // namespace planomat
