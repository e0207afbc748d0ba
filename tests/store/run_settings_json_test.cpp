// A task's run settings in tasks.json: read (case-insensitive keys, every malformed value a
// fatal line naming the task), written back by a save in tasks.json's form, and read the same
// way from a task object on its own.

#include "store/run_settings_json.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "store/config_reader.hpp"
#include "store/config_writer.hpp"

namespace planomat {
namespace {

namespace json = boost::json;

// An absolute interpreter path by this platform's rules.
std::string absoluteInterpreter() {
  const std::string windows = R"(C:\Program Files\PowerShell\7\pwsh.exe)";
  return platform::isAbsolutePath(windows) ? windows : "/opt/microsoft/powershell/7/pwsh";
}

std::string jsonText(std::string_view text) { return json::serialize(json::string(text)); }

// A file with one task "Backup" whose members are followed by `members`.
std::string fileWith(const std::string& members) {
  return R"({"tasks":[{"name":"Backup","path":"b.ps1",)" + members + "}]}";
}

Result<RunSettings> readTask(const std::string& members) {
  auto config = readConfig(fileWith(members));
  if (!config) return std::unexpected(config.error());
  return config->Tasks->front()->Run;
}

TEST(RunSettingsJson, ReadsEveryKeyInAnyLetterCase) {
  auto settings = readTask(R"("Arguments":["-Mode","Full","a b","say \"hi\"","x;y",""],
      "ENVIRONMENT":{"ZIEL":"D:\\Sicherung","Leer":"","Grüße":"ä€"},
      "working_dir":"daten","Interpreter":"PowerShell","success_codes":[0,1,2,3,4294967295])");
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->Arguments,
            (std::vector<std::string>{"-Mode", "Full", "a b", "say \"hi\"", "x;y", ""}));
  ASSERT_EQ(settings->Environment.size(), 3u);
  EXPECT_EQ(settings->Environment[0].name, "ZIEL");
  EXPECT_EQ(settings->Environment[0].value, "D:\\Sicherung");
  EXPECT_EQ(settings->Environment[1].name, "Leer");
  EXPECT_EQ(settings->Environment[1].value, "");
  EXPECT_EQ(settings->Environment[2].name, "Grüße");
  EXPECT_EQ(settings->Environment[2].value, "ä€");
  EXPECT_EQ(settings->WorkingDir, "daten");
  EXPECT_EQ(settings->Interpreter, "PowerShell");
  EXPECT_EQ(settings->SuccessCodes, (std::vector<std::uint32_t>{0, 1, 2, 3, 4294967295u}));
}

TEST(RunSettingsJson, MissingNullOrEmptyKeysKeepTheDefaults) {
  for (std::string members :
       {std::string(R"("timeout":"1h")"),
        std::string(R"("arguments":null,"environment":null,"working_dir":null,)"
                    R"("interpreter":null,"success_codes":null)"),
        std::string(R"("arguments":[],"environment":{},"working_dir":"","interpreter":"")")}) {
    SCOPED_TRACE(members);
    auto settings = readTask(members);
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_TRUE(settings->Arguments.empty());
    EXPECT_TRUE(settings->Environment.empty());
    EXPECT_EQ(settings->WorkingDir, "");
    EXPECT_EQ(settings->Interpreter, "");
    EXPECT_EQ(settings->SuccessCodes, (std::vector<std::uint32_t>{0}));
  }
}

TEST(RunSettingsJson, TakesTheNamedInterpretersAndAnAbsolutePath) {
  for (const std::string& interpreter : {std::string("pwsh"), std::string("powershell"),
                                         std::string("PWSH"), absoluteInterpreter()}) {
    auto settings = readTask(R"("interpreter":)" + jsonText(interpreter));
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(settings->Interpreter, interpreter);
  }
}

TEST(RunSettingsJson, ARepeatedKeyTakesTheValueReadLast) {
  auto settings = readTask(R"("arguments":["a"],"ARGUMENTS":["b","c"],"success_codes":[1],)"
                           R"("success_codes":[2])");
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->Arguments, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(settings->SuccessCodes, (std::vector<std::uint32_t>{2}));
}

struct RejectedCase {
  const char* name;
  std::string members;
  std::string reason;  // after "Task \"Backup\": "
};

void PrintTo(const RejectedCase& c, std::ostream* out) { *out << c.name; }

const std::string kArgumentsMust =
    R"("arguments" muss eine Liste von Texten ohne Nullzeichen sein)";
const std::string kEnvironmentMust =
    R"("environment" muss ein Objekt aus Namen und Texten sein, wie {"NAME": "Wert"})";
const std::string kCodesMust =
    R"("success_codes" muss eine nicht leere Liste ganzer Zahlen von 0 bis 4294967295 sein)";
const std::string kUnfitVariable =
    " taugt nicht als Variable (der Name ist leer oder enthält \"=\" oder ein Nullzeichen, oder "
    "der Wert enthält ein Nullzeichen)";

const RejectedCase kRejected[] = {
    {"ArgumentsAsText", R"("arguments":"-Mode Full")", kArgumentsMust},
    {"ArgumentAsNumber", R"("arguments":["-Tage",7])", kArgumentsMust},
    {"ArgumentAsList", R"("arguments":[["a"]])", kArgumentsMust},
    {"ArgumentWithZero", R"("arguments":["a\u0000b"])", kArgumentsMust},
    {"EnvironmentAsList", R"("environment":["A=1"])", kEnvironmentMust},
    {"VariableAsNumber", R"("environment":{"TAGE":7})",
     R"("environment": der Wert von "TAGE" muss ein Text sein)"},
    {"VariableWithEquals", R"("environment":{"A=B":"1"})",
     R"("environment": "A=B")" + kUnfitVariable},
    {"VariableWithoutName", R"("environment":{"":"1"})", R"("environment": "")" + kUnfitVariable},
    {"VariableNameWithZero", R"("environment":{"A\u0000":"1"})",
     R"("environment": "A\x00")" + kUnfitVariable},
    {"VariableValueWithZero", R"("environment":{"A":"1\u00002"})",
     R"("environment": "A")" + kUnfitVariable},
    {"VariableTwiceInLetterCase", R"("environment":{"Ziel":"a","ZIEL":"b"})",
     R"("environment": "ZIEL" steht zweimal darin)"},
    {"VariableTwice", R"("environment":{"ZIEL":"a","ZIEL":"b"})", R"("ZIEL" steht zweimal darin)"},
    {"WorkingDirAsList", R"("working_dir":["daten"])",
     R"("working_dir" muss ein Text ohne Nullzeichen sein)"},
    {"WorkingDirWithZero", R"("working_dir":"da\u0000ten")",
     R"("working_dir" muss ein Text ohne Nullzeichen sein)"},
    {"InterpreterUnknown", R"("interpreter":"cmd")",
     R"("interpreter" muss "pwsh", "powershell" oder ein absoluter Pfad sein, nicht "cmd")"},
    {"InterpreterRelative", R"("interpreter":"bin/pwsh")",
     R"("interpreter" muss "pwsh", "powershell" oder ein absoluter Pfad sein, nicht "bin/pwsh")"},
    {"InterpreterWithBlank", R"("interpreter":"pwsh ")",
     R"("interpreter" muss "pwsh", "powershell" oder ein absoluter Pfad sein, nicht "pwsh ")"},
    {"InterpreterAsBoolean", R"("interpreter":true)",
     R"("interpreter" muss ein Text ohne Nullzeichen sein)"},
    {"CodesEmpty", R"("success_codes":[])", kCodesMust},
    {"CodesAsNumber", R"("success_codes":0)", kCodesMust},
    {"CodeNegative", R"("success_codes":[0,-1])", kCodesMust},
    {"CodeTooLarge", R"("success_codes":[4294967296])", kCodesMust},
    {"CodeWithFraction", R"("success_codes":[1.5])", kCodesMust},
    {"CodeAsText", R"("success_codes":["0"])", kCodesMust},
};

class RunSettingsJsonRejects : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(RunSettingsJsonRejects, WithTheTaskAndTheReason) {
  auto settings = readTask(GetParam().members);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().message, "Task \"Backup\": " + GetParam().reason);
  EXPECT_EQ(settings.error().kind, ErrorKind::faulty);
}

INSTANTIATE_TEST_SUITE_P(Values, RunSettingsJsonRejects, ::testing::ValuesIn(kRejected),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunSettingsJson, TheReadersOwnProblemsComeFirst) {
  struct {
    std::string file;
    std::string message;
  } const cases[] = {
      // A syntax error inside a run setting is the reader's.
      {fileWith(R"("arguments":["a",])"),
       "invalid character ']' after a trailing comma (line 1, column 60)"},
      // An unknown key anywhere wins over a malformed run setting.
      {fileWith(R"("arguments":7,"bogus":1)"), "json: unknown field \"bogus\""},
      // Nesting inside a run setting counts towards the reader's limit.
      {fileWith(R"("arguments":)" + std::string(10000, '[') + std::string(10000, ']')),
       "exceeded max depth (line 1, column 10052)"},
  };
  for (const auto& c : cases) {
    auto config = readConfig(c.file);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, c.message);
  }
}

TEST(RunSettingsJson, ASaveWritesTheSettingsAfterTheTasksOtherKeys) {
  auto config = readConfig(fileWith(
      R"("output_encoding":"oem","success_codes":[0,3],"interpreter":"pwsh",)"
      R"("working_dir":"C:\\Daten","environment":{"ZIEL":"<D:>"},"arguments":["-Mode","a \"b\""])"));
  ASSERT_TRUE(config) << config.error().message;
  std::string text = writeConfig(*config);
  const std::string expected =
      "      \"output_encoding\": \"oem\",\n"
      "      \"arguments\": [\n"
      "        \"-Mode\",\n"
      "        \"a \\\"b\\\"\"\n"
      "      ],\n"
      "      \"environment\": {\n"
      "        \"ZIEL\": \"\\u003cD:\\u003e\"\n"
      "      },\n"
      "      \"working_dir\": \"C:\\\\Daten\",\n"
      "      \"interpreter\": \"pwsh\",\n"
      "      \"success_codes\": [\n"
      "        0,\n"
      "        3\n"
      "      ]\n"
      "    }\n";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
}

TEST(RunSettingsJson, ASaveKeepsEverySettingAndLeavesOutTheDefaults) {
  const std::string members =
      R"("arguments":["","x;y","C:\\Pfad mit Leerzeichen\\"],)"
      R"("environment":{"B":"2","a":"","Grüße":"ä€\n"},"working_dir":"daten",)"
      R"("interpreter":)" +
      jsonText(absoluteInterpreter()) + R"(,"success_codes":[4294967295,0])";
  auto first = readConfig(fileWith(members));
  ASSERT_TRUE(first) << first.error().message;
  auto again = readConfig(writeConfig(*first));
  ASSERT_TRUE(again) << again.error().message;
  const RunSettings& before = first->Tasks->front()->Run;
  const RunSettings& after = again->Tasks->front()->Run;
  EXPECT_EQ(after.Arguments, before.Arguments);
  ASSERT_EQ(after.Environment.size(), before.Environment.size());
  for (std::size_t i = 0; i < before.Environment.size(); ++i) {
    EXPECT_EQ(after.Environment[i].name, before.Environment[i].name);
    EXPECT_EQ(after.Environment[i].value, before.Environment[i].value);
  }
  EXPECT_EQ(after.WorkingDir, before.WorkingDir);
  EXPECT_EQ(after.Interpreter, before.Interpreter);
  EXPECT_EQ(after.SuccessCodes, before.SuccessCodes);

  auto plain = readConfig(fileWith(R"("success_codes":[0],"arguments":[],"environment":{})"));
  ASSERT_TRUE(plain) << plain.error().message;
  std::string text = writeConfig(*plain);
  for (std::string_view key : kRunSettingKeys) {
    EXPECT_EQ(text.find("\"" + std::string(key) + "\""), std::string::npos) << text;
  }
}

// How a caller with a task object of its own reads the settings: the same rules, other members
// left alone, the keys as tasks.json writes them.
TEST(RunSettingsJson, ParsesTheRunSettingMembersOfATaskObject) {
  auto members = json::parse(R"({"name":"Backup","arguments":["-Mode"],"success_codes":[0,1],
                                 "Interpreter":"cmd"})")
                     .as_object();
  auto settings = parseRunSettings(members);
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->Arguments, (std::vector<std::string>{"-Mode"}));
  EXPECT_EQ(settings->SuccessCodes, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(settings->Interpreter, "");

  members["environment"] = json::object{{"A=B", "1"}};
  auto refused = parseRunSettings(members);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, R"("environment": "A=B")" + kUnfitVariable);

  EXPECT_EQ(json::serialize(runSettingsJson(*settings)),
            R"({"arguments":["-Mode"],"success_codes":[0,1]})");
}

}  // namespace
}  // namespace planomat
