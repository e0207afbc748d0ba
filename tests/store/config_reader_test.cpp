#include "store/config_reader.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace planomat {
namespace {

// notify={url=u on=[a,b]}; an absent list leaves "on" out.
std::string describeNotify(const NotifySettings& notify) {
  std::string out = "{url=" + notify.Url;
  if (notify.On) {
    out += " on=[";
    for (std::size_t i = 0; i < notify.On->size(); ++i) out += (i ? "," : "") + (*notify.On)[i];
    out += "]";
  }
  return out + "}";
}

// The fields that are set, in a compact form: listen=a tasks=[{name=n enabled=true},{}]
std::string describe(const Config& config) {
  std::string out;
  auto add = [](std::string& out, std::string_view key, std::string_view value) {
    if (value.empty()) return;
    if (!out.empty() && out.back() != '{') out += ' ';
    out += std::string(key) + "=" + std::string(value);
  };
  add(out, "listen", config.Listen);
  add(out, "username", config.Username);
  add(out, "password", config.Password);
  add(out, "scripts_dir", config.ScriptsDir);
  add(out, "history_dir", config.HistoryDir);
  if (config.Tls) {
    out += out.empty() ? "tls={" : " tls={";
    add(out, "certificate", config.Tls->Certificate);
    add(out, "key", config.Tls->Key);
    out += "}";
  }
  if (config.Tasks) {
    std::string tasks;
    for (const auto& task : *config.Tasks) {
      tasks += tasks.empty() ? "{" : ",{";
      TaskSchedule schedule = task->schedule();
      add(tasks, "name", task->Name);
      add(tasks, "path", task->Path);
      add(tasks, "interval", schedule.interval);
      add(tasks, "enabled", schedule.enabled ? "true" : "");
      add(tasks, "timeout", task->Timeout);
      add(tasks, "on_failure", task->OnFailure);
      add(tasks, "output_encoding", task->OutputEncoding);
      if (task->Notify) add(tasks, "notify", describeNotify(*task->Notify));
      add(tasks, "ping_url", task->PingUrl);
      tasks += "}";
    }
    add(out, "tasks", "[" + tasks + "]");
  }
  add(out, "csrf_secret", config.CSRFSecret);
  if (config.Notify) add(out, "notify", describeNotify(*config.Notify));
  add(out, "notify_ca_file", config.NotifyCaFile);
  return out;
}

struct AcceptedCase {
  const char* name;
  std::string file;
  std::string expected;
};

// The case name stands for the whole row in test listings.
void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.name; }

const std::string kFullFile = R"({
  "listen": "0.0.0.0:9000",
  "username": "admin",
  "password": "geheim",
  "scripts_dir": "C:\\Scripts",
  "tasks": [
    {"name": "Backup", "path": "backup.ps1", "interval": "5m", "enabled": true, "timeout": "1h"},
    {"name": "Report", "path": "report.ps1"}
  ],
  "csrf_secret": "abc"
})";

std::string nestedArrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

const AcceptedCase kAccepted[] = {
    {"AllKeys", kFullFile,
     "listen=0.0.0.0:9000 username=admin password=geheim scripts_dir=C:\\Scripts "
     "tasks=[{name=Backup path=backup.ps1 interval=5m enabled=true timeout=1h},"
     "{name=Report path=report.ps1}] csrf_secret=abc"},
    {"EmptyObject", "{}", ""},
    {"TopLevelNullSetsNothing", "null", ""},
    {"WhiteSpaceAroundTheValue", " \t\r\n{\"username\":\"u\"}\n", "username=u"},
    {"TextAfterTheValueIsNeverExamined",
     "{\"username\":\"u\"} trailing \xFF {\"x\":", "username=u"},
    {"EmptyTaskListIsPresent", R"({"tasks":[]})", "tasks=[]"},
    {"DoubledBackslashes", R"({"scripts_dir":"C:\\Scripts\\run.ps1"})",
     "scripts_dir=C:\\Scripts\\run.ps1"},
    {"StandardEscapes", R"({"listen":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
     "listen=\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80"},
    {"InvalidUtf8BecomesOneReplacementPerByte",
     "{\"listen\":\"a\xFF\xFE"
     "b\xE2\x82"
     "c\xED\xA0\x80"
     "d\xC0\xAF\"}",
     "listen=a\uFFFD\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD\uFFFDd\uFFFD\uFFFD"},
    {"KeysIgnoreLetterCase",
     R"({"Listen":"l","USERNAME":"u","Scripts_Dir":"s","TASKS":[{"NAME":"n","Enabled":true}]})",
     "listen=l username=u scripts_dir=s tasks=[{name=n enabled=true}]"},
    {"LongSFoldsOntoS", "{\"pa\xC5\xBF\xC5\xBFword\":\"p\",\"\\u017fcripts_dir\":\"d\"}",
     "password=p scripts_dir=d"},
    {"KelvinSignFoldsOntoK", "{\"tas\xE2\x84\xAAs\":[]}", "tasks=[]"},
    {"LaterValueWins", R"({"listen":"a","LISTEN":"b","tasks":[{"path":"x","Path":"y"}]})",
     "listen=b tasks=[{path=y}]"},
    {"NullLeavesTextsAndFlags",
     R"({"listen":"a","listen":null,"password":null,
         "tasks":[{"name":"n","name":null,"enabled":true,"enabled":null,"timeout":null}]})",
     "listen=a tasks=[{name=n enabled=true}]"},
    {"HistoryKeys",
     R"({"History_Dir":"verlauf","tasks":[{"name":"a","ON_FAILURE":"Melden"},{"name":"b"}]})",
     "history_dir=verlauf tasks=[{name=a on_failure=Melden},{name=b}]"},
    {"OutputEncodingAsWritten",
     R"({"tasks":[{"name":"a","Output_Encoding":"OEM"},{"name":"b","output_encoding":"x"}]})",
     "tasks=[{name=a output_encoding=OEM},{name=b output_encoding=x}]"},
    {"TlsPair", R"({"TLS":{"Certificate":"c.pem","key":"k.pem"}})",
     "tls={certificate=c.pem key=k.pem}"},
    {"EmptyTlsObjectIsPresent", R"({"tls":{}})", "tls={}"},
    {"RepeatedTlsMerges", R"({"tls":{"certificate":"a"},"tls":{"key":"b"}})",
     "tls={certificate=a key=b}"},
    {"NullTlsIsAbsent", R"({"tls":{"certificate":"a"},"tls":null})", ""},
    {"NotificationKeys",
     R"({"Notify":{"URL":"https://h/a","On":["failure"]},"notify_ca_file":"ca.pem",
         "tasks":[{"name":"a","notify":{"url":"https://h/b"},"Ping_Url":"https://m/p"}]})",
     "tasks=[{name=a notify={url=https://h/b} ping_url=https://m/p}] "
     "notify={url=https://h/a on=[failure]} notify_ca_file=ca.pem"},
    {"NotifyEventsAsWrittenAndEmpty",
     R"({"notify":{"on":["Failure","x"]},"tasks":[{"notify":{"on":[]}}]})",
     "tasks=[{notify={url= on=[]}}] notify={url= on=[Failure,x]}"},
    {"RepeatedNotifyMergesAndTheLaterListWins",
     R"({"notify":{"url":"a","on":["failure"]},"notify":{"on":["recovery"]}})",
     "notify={url=a on=[recovery]}"},
    {"NullNotifyIsAbsentAndNullOnTheDefault",
     R"({"notify":{"url":"a"},"notify":null,"tasks":[{"notify":{"url":"b","on":["x"],"on":null}}]})",
     "tasks=[{notify={url=b}}]"},
    {"NullTasksIsAbsent", R"({"tasks":null})", ""},
    {"NullTasksAfterAnArrayIsAbsent", R"({"tasks":[{"name":"n"}],"tasks":null})", ""},
    {"RepeatedTasksMergeByPosition",
     R"({"tasks":[{"name":"a","path":"p","interval":"5m"},{"name":"b","path":"q"}],
         "tasks":[{"interval":"1h","enabled":true}]})",
     "tasks=[{name=a path=p interval=1h enabled=true}]"},
    {"RepeatedTasksGrowToTheLaterLength",
     R"({"tasks":[{"name":"a"}],"tasks":[{"path":"x"},{"name":"b"}]})",
     "tasks=[{name=a path=x},{name=b}]"},
    {"PositionsDroppedByAShorterArrayStartAfresh",
     R"({"tasks":[{"name":"a"},{"name":"b"}],"tasks":[{}],"tasks":[{},{}]})",
     "tasks=[{name=a},{}]"},
};

class ConfigReaderAccepts : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(ConfigReaderAccepts, ReadsTheFields) {
  auto config = readConfig(GetParam().file);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(describe(*config), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigReaderAccepts, ::testing::ValuesIn(kAccepted),
                         [](const auto& info) { return std::string(info.param.name); });

struct RejectedCase {
  const char* name;
  std::string file;
  std::string message;
};

void PrintTo(const RejectedCase& c, std::ostream* out) { *out << c.name; }

const RejectedCase kRejected[] = {
    // End of input
    {"EmptyFile", "", "EOF"},
    {"WhiteSpaceOnly", " \r\n\t ", "EOF"},
    {"CutOffInsideTheObject", R"({"listen":"a",)", "unexpected EOF"},
    {"CutOffInsideAString", R"({"listen":"a)", "unexpected EOF"},
    {"CutOffInsideALiteral", "nul", "unexpected EOF"},
    // Syntax
    {"ByteOrderMark", "\xEF\xBB\xBF{}",
     "invalid byte 0xEF: a byte-order mark is not allowed (line 1, column 1)"},
    {"LineComment", "// tasks\n{}",
     "invalid character '/': comments are not allowed (line 1, column 1)"},
    {"BlockComment", "{/* x */}",
     "invalid character '/': comments are not allowed (line 1, column 2)"},
    {"TrailingCommaInObject", R"({"listen":"a",})",
     "invalid character '}' after a trailing comma (line 1, column 15)"},
    {"TrailingCommaInArray", R"({"tasks":[{},]})",
     "invalid character ']' after a trailing comma (line 1, column 14)"},
    {"SingleQuotes", "{'listen':'a'}",
     "invalid character '\\'': strings take double quotes (line 1, column 2)"},
    {"RawLineBreakInString", "{\"listen\":\"a\nb\"}",
     "invalid character '\\n' in string literal (line 1, column 13)"},
    {"RawControlCharacterInString", "{\"listen\":\"a\x01\"}",
     "invalid byte 0x01 (line 1, column 13)"},
    {"SingleBackslashes", R"({"tasks":[{"path":"C:\Scripts\run.ps1"}]})",
     "invalid character 'S' in string escape code (line 1, column 23)"},
    {"BadUnicodeEscape", R"({"listen":"\u12G4"})",
     "invalid character 'G' in \\u escape (line 1, column 16)"},
    {"UnpairedSurrogate", R"({"listen":"\ud800"})",
     "invalid \\u escape: unpaired UTF-16 surrogate (line 1, column 18)"},
    {"HighSurrogateWithoutLowOne", R"({"listen":"\ud800\u0041"})",
     "invalid \\u escape: unpaired UTF-16 surrogate (line 1, column 20)"},
    {"LoneLowSurrogate", R"({"listen":"\udc00"})",
     "invalid \\u escape: unpaired UTF-16 surrogate (line 1, column 18)"},
    {"MisspeltLiteral", R"({"tasks":[{"enabled":tru}]})",
     "invalid character '}' in literal true (line 1, column 25)"},
    {"PositionOnALaterLine", "{\n  \"listen\": x\n}", "invalid character 'x' (line 2, column 13)"},
    {"MissingColon", R"({"listen" "a"})", "invalid character '\"' (line 1, column 11)"},
    // Top-level type
    {"TopLevelArray", "[]", "json: the configuration must be an object, not an array"},
    {"TopLevelString", "\"x\"", "json: the configuration must be an object, not a string"},
    {"TopLevelNumber", "42", "json: the configuration must be an object, not a number"},
    {"TopLevelBoolean", "true", "json: the configuration must be an object, not a boolean"},
    // Unknown keys
    {"UnknownTopLevelKey", R"({"task":[]})", "json: unknown field \"task\""},
    {"UnknownTaskKey", R"({"tasks":[{"name":"a","nmae":"b"}]})", "json: unknown field \"nmae\""},
    {"UnknownKeyIsQuoted", R"({"a\"b\\c\n":1})", "json: unknown field \"a\\\"b\\\\c\\n\""},
    {"NonAsciiKeyMatchesNothing", "{\"l\xC3\xADsten\":\"x\"}",
     "json: unknown field \"l\xC3\xADsten\""},
    {"DeepUnknownValue", "{\"x\":" + nestedArrays(5000) + "}", "json: unknown field \"x\""},
    // Wrong types
    {"IntervalAsNumber", R"({"tasks":[{"interval":5}]})",
     "json: \"interval\" must be a string, not a number"},
    {"TimeoutAsObject", R"({"tasks":[{"timeout":{"h":1}}]})",
     "json: \"timeout\" must be a string, not an object"},
    {"EnabledAsString", R"({"tasks":[{"enabled":"true"}]})",
     "json: \"enabled\" must be true or false, not a string"},
    {"ListenAsBoolean", R"({"listen":false})", "json: \"listen\" must be a string, not a boolean"},
    {"HistoryDirAsBoolean", R"({"history_dir":true})",
     "json: \"history_dir\" must be a string, not a boolean"},
    {"TlsAsString", R"({"tls":"server.pem"})",
     "json: \"tls\" must be an object with \"certificate\" and \"key\", not a string"},
    {"TlsUnknownKey", R"({"tls":{"cert":"a"}})", "json: unknown field \"cert\""},
    {"TlsKeyAsNumber", R"({"tls":{"key":1}})", "json: \"key\" must be a string, not a number"},
    {"OnFailureAsArray", R"({"tasks":[{"on_failure":["a"]}]})",
     "json: \"on_failure\" must be a string, not an array"},
    {"OutputEncodingAsNumber", R"({"tasks":[{"output_encoding":850}]})",
     "json: \"output_encoding\" must be a string, not a number"},
    {"NotifyAsString", R"({"notify":"https://h"})",
     "json: \"notify\" must be an object with \"url\" and \"on\", not a string"},
    {"NotifyUnknownKey", R"({"tasks":[{"notify":{"address":"x"}}]})",
     "json: unknown field \"address\""},
    {"NotifyOnAsString", R"({"notify":{"on":"failure"}})",
     "json: \"on\" must be an array of strings, not a string"},
    {"NotifyEventAsNumber", R"({"notify":{"on":["failure",1]}})",
     "json: each element of \"on\" must be a string, not a number"},
    {"NotifyEventAsNull", R"({"notify":{"on":[null]}})",
     "json: each element of \"on\" must be a string, not null"},
    {"NotifyEventAsArray", R"({"notify":{"on":[["failure"]]}})",
     "json: each element of \"on\" must be a string, not an array"},
    {"PingUrlAsObject", R"({"tasks":[{"ping_url":{}}]})",
     "json: \"ping_url\" must be a string, not an object"},
    {"PasswordAsArray", R"({"password":["x"]})",
     "json: \"password\" must be a string, not an array"},
    {"TasksAsObject", R"({"tasks":{}})",
     "json: \"tasks\" must be an array of task objects, not an object"},
    {"TaskAsString", R"({"tasks":["a"]})",
     "json: each element of \"tasks\" must be a task object, not a string"},
    {"TaskAsArray", R"({"tasks":[[]]})",
     "json: each element of \"tasks\" must be a task object, not an array"},
    {"TaskAsNull", R"({"tasks":[{"name":"a","path":"b"},null]})",
     "json: each element of \"tasks\" must be a task object, not null"},
    // Which problem is reported
    {"FirstProblemInReadingOrder", R"({"bogus":1,"listen":2})", "json: unknown field \"bogus\""},
    {"FirstProblemTypeBeforeUnknown", R"({"listen":2,"bogus":1})",
     "json: \"listen\" must be a string, not a number"},
    {"SyntaxErrorWinsOverEarlierProblem", R"({"bogus":1,"listen":"a",})",
     "invalid character '}' after a trailing comma (line 1, column 25)"},
    {"SyntaxErrorInsideASkippedValue", R"({"bogus":{"a":"C:\S"}})",
     "invalid character 'S' in string escape code (line 1, column 19)"},
    {"ProblemKeptDespiteTextAfterTheValue", R"({"bogus":1} {)", "json: unknown field \"bogus\""},
    {"CutOffAfterAProblem", R"({"bogus":1,)", "unexpected EOF"},
    // Nesting: 10,000 levels, the object around the value included, and no more
    {"DeepestUnknownValue", "{\"x\":" + nestedArrays(9999) + "}", "json: unknown field \"x\""},
    {"OneLevelTooDeep", "{\"x\":" + nestedArrays(10000) + "}",
     "exceeded max depth (line 1, column 10005)"},
    {"FarTooDeep", nestedArrays(58000), "exceeded max depth (line 1, column 10001)"},
    {"TooDeepInsideATask", "{\"tasks\":[{\"name\":" + nestedArrays(10000) + "}]}",
     "exceeded max depth (line 1, column 10016)"},
    {"TooDeepBeforeASyntaxError", nestedArrays(10001) + ",",
     "exceeded max depth (line 1, column 10001)"},
};

class ConfigReaderRejects : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(ConfigReaderRejects, WithTheReadersMessage) {
  auto config = readConfig(GetParam().file);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigReaderRejects, ::testing::ValuesIn(kRejected),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace planomat
