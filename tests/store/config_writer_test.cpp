#include "store/config_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/test_service.hpp"

namespace planomat {
namespace {

using testing::makeTask;

Config baseConfig() {
  Config config;
  config.Listen = "127.0.0.1:8080";
  config.Username = "admin";
  config.Password = "geheim";
  config.ScriptsDir = "C:\\Scripts";
  config.CSRFSecret = "s3cr3t";
  return config;
}

TEST(ConfigWriter, WritesEveryKeyInOrderWithTwoBlankIndentation) {
  Config config = baseConfig();
  config.Tasks = std::vector<TaskPtr>{makeTask("Backup", "backup.ps1", "5m", true, "1h"),
                                      makeTask("Report", "report.ps1")};
  EXPECT_EQ(writeConfig(config),
            "{\n"
            "  \"listen\": \"127.0.0.1:8080\",\n"
            "  \"username\": \"admin\",\n"
            "  \"password\": \"geheim\",\n"
            "  \"scripts_dir\": \"C:\\\\Scripts\",\n"
            "  \"tasks\": [\n"
            "    {\n"
            "      \"name\": \"Backup\",\n"
            "      \"path\": \"backup.ps1\",\n"
            "      \"interval\": \"5m\",\n"
            "      \"enabled\": true,\n"
            "      \"timeout\": \"1h\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"Report\",\n"
            "      \"path\": \"report.ps1\"\n"
            "    }\n"
            "  ],\n"
            "  \"csrf_secret\": \"s3cr3t\"\n"
            "}");
}

TEST(ConfigWriter,
     WritesTheHistoryFolderAfterScriptsDirAndOnFailureAndEncodingAfterTimeoutWhenSet) {
  Config config = baseConfig();
  config.HistoryDir = "verlauf";
  TaskPtr notified = makeTask("Backup", "backup.ps1", "", false, "1h");
  notified->OnFailure = "Melden";
  notified->OutputEncoding = "oem";
  config.Tasks = std::vector<TaskPtr>{notified, makeTask("Melden", "melden.ps1")};
  EXPECT_EQ(writeConfig(config),
            "{\n"
            "  \"listen\": \"127.0.0.1:8080\",\n"
            "  \"username\": \"admin\",\n"
            "  \"password\": \"geheim\",\n"
            "  \"scripts_dir\": \"C:\\\\Scripts\",\n"
            "  \"history_dir\": \"verlauf\",\n"
            "  \"tasks\": [\n"
            "    {\n"
            "      \"name\": \"Backup\",\n"
            "      \"path\": \"backup.ps1\",\n"
            "      \"timeout\": \"1h\",\n"
            "      \"on_failure\": \"Melden\",\n"
            "      \"output_encoding\": \"oem\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"Melden\",\n"
            "      \"path\": \"melden.ps1\"\n"
            "    }\n"
            "  ],\n"
            "  \"csrf_secret\": \"s3cr3t\"\n"
            "}");
}

TEST(ConfigWriter, WritesTheTlsPairAfterTheHistoryFolderWhenSet) {
  Config config = baseConfig();
  config.Tls = TlsSettings{"/etc/planomat/server.pem", "/etc/planomat/server.key"};
  config.Tasks = std::vector<TaskPtr>{};
  EXPECT_EQ(writeConfig(config),
            "{\n"
            "  \"listen\": \"127.0.0.1:8080\",\n"
            "  \"username\": \"admin\",\n"
            "  \"password\": \"geheim\",\n"
            "  \"scripts_dir\": \"C:\\\\Scripts\",\n"
            "  \"tls\": {\n"
            "    \"certificate\": \"/etc/planomat/server.pem\",\n"
            "    \"key\": \"/etc/planomat/server.key\"\n"
            "  },\n"
            "  \"tasks\": [],\n"
            "  \"csrf_secret\": \"s3cr3t\"\n"
            "}");
}

TEST(ConfigWriter, WritesNotificationsAfterTheirNeighboursAndTheEventListOnOneLine) {
  Config config = baseConfig();
  config.Notify = NotifySettings{"https://chat/hook", std::vector<std::string>{"failure"}};
  config.NotifyCaFile = "ca.pem";
  TaskPtr task = makeTask("Backup", "backup.ps1");
  task->OutputEncoding = "oem";
  task->Notify = NotifySettings{"https://h/b", std::vector<std::string>{"failure", "recovery"}};
  task->PingUrl = "https://m/p";
  TaskPtr quiet = makeTask("Ruhig", "r.ps1");
  quiet->Notify = NotifySettings{"", std::vector<std::string>{}};
  config.Tasks = std::vector<TaskPtr>{task, quiet};
  config.AuditLog = "audit.jsonl";
  EXPECT_EQ(writeConfig(config),
            "{\n"
            "  \"listen\": \"127.0.0.1:8080\",\n"
            "  \"username\": \"admin\",\n"
            "  \"password\": \"geheim\",\n"
            "  \"scripts_dir\": \"C:\\\\Scripts\",\n"
            "  \"tasks\": [\n"
            "    {\n"
            "      \"name\": \"Backup\",\n"
            "      \"path\": \"backup.ps1\",\n"
            "      \"output_encoding\": \"oem\",\n"
            "      \"notify\": {\n"
            "        \"url\": \"https://h/b\",\n"
            "        \"on\": [\"failure\", \"recovery\"]\n"
            "      },\n"
            "      \"ping_url\": \"https://m/p\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"Ruhig\",\n"
            "      \"path\": \"r.ps1\",\n"
            "      \"notify\": {\n"
            "        \"url\": \"\",\n"
            "        \"on\": []\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"csrf_secret\": \"s3cr3t\",\n"
            "  \"audit_log\": \"audit.jsonl\",\n"
            "  \"notify\": {\n"
            "    \"url\": \"https://chat/hook\",\n"
            "    \"on\": [\"failure\"]\n"
            "  },\n"
            "  \"notify_ca_file\": \"ca.pem\"\n"
            "}");
}

TEST(ConfigWriter, WritesAnEmptyListAsBracketsOnTheKeysLine) {
  Config config = baseConfig();
  config.Tasks.emplace();
  EXPECT_EQ(writeConfig(config),
            "{\n"
            "  \"listen\": \"127.0.0.1:8080\",\n"
            "  \"username\": \"admin\",\n"
            "  \"password\": \"geheim\",\n"
            "  \"scripts_dir\": \"C:\\\\Scripts\",\n"
            "  \"tasks\": [],\n"
            "  \"csrf_secret\": \"s3cr3t\"\n"
            "}");
}

TEST(ConfigWriter, WritesAnAbsentListAsNullAndOmitsAnEmptySecret) {
  Config config;
  EXPECT_EQ(writeConfig(config),
            "{\n"
            "  \"listen\": \"\",\n"
            "  \"username\": \"\",\n"
            "  \"password\": \"\",\n"
            "  \"scripts_dir\": \"\",\n"
            "  \"tasks\": null\n"
            "}");
}

TEST(ConfigWriter, OmitsEmptyTaskKeysAndAFalseFlag) {
  Config config = baseConfig();
  config.CSRFSecret.clear();
  config.Tasks = std::vector<TaskPtr>{makeTask("a", "a.ps1", "", false, "30m"),
                                      makeTask("b", "b.ps1", "", true)};
  EXPECT_EQ(writeConfig(config),
            "{\n"
            "  \"listen\": \"127.0.0.1:8080\",\n"
            "  \"username\": \"admin\",\n"
            "  \"password\": \"geheim\",\n"
            "  \"scripts_dir\": \"C:\\\\Scripts\",\n"
            "  \"tasks\": [\n"
            "    {\n"
            "      \"name\": \"a\",\n"
            "      \"path\": \"a.ps1\",\n"
            "      \"timeout\": \"30m\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"b\",\n"
            "      \"path\": \"b.ps1\",\n"
            "      \"enabled\": true\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(ConfigWriter, WritesStringsInTheJsonStringForm) {
  Config config;
  config.Password = "<a&b>\"\\\n\x01\xC3\xA4\xFF";
  config.Tasks = std::vector<TaskPtr>{makeTask("</script>", "x.ps1")};
  std::string text = writeConfig(config);
  EXPECT_NE(
      text.find("  \"password\": \"\\u003ca\\u0026b\\u003e\\\"\\\\\\n\\u0001\xC3\xA4\\ufffd\",\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("      \"name\": \"\\u003c/script\\u003e\",\n"), std::string::npos) << text;
}

// A toggle flips Interval and Enabled together under the lock; a save sees both or neither.
TEST(ConfigWriter, SeesAConcurrentChangeWhollyOrNotAtAll) {
  Config config = baseConfig();
  auto task = makeTask("a", "a.ps1");
  config.Tasks = std::vector<TaskPtr>{task};
  std::atomic<bool> done = false;
  std::thread toggler([&] {
    for (bool on = true; !done; on = !on) {
      task->setSchedule(on ? "5m" : "", on);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    std::string text = writeConfig(config);
    bool hasInterval = text.find("\"interval\"") != std::string::npos;
    bool hasFlag = text.find("\"enabled\"") != std::string::npos;
    ASSERT_EQ(hasInterval, hasFlag) << text;
  }
  done = true;
  toggler.join();
}

}  // namespace
}  // namespace planomat
