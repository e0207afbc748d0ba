// The Windows build has no TLS server: the key is refused with a line that says where to read
// on, rather than ignored, which would serve the password in clear where HTTPS was asked for.

#include <gtest/gtest.h>

#include <string>

#include "platform/tls.hpp"

namespace {

TEST(WindowsTls, IsRefusedWithAPointerToTheReadme) {
  auto opened = planomat::platform::openTlsServer({"server.pem", "server.key"}, {});
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message.find("README, Abschnitt \"HTTPS unter Windows\""),
            std::string::npos)
      << opened.error().message;
}

}  // namespace
