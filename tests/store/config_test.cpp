#include "store/config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <ostream>
#include <thread>

#include "base/mutex.hpp"
#include "store/config_writer.hpp"
#include "support/faulty_files.hpp"
#include "support/result_text.hpp"
#include "support/scratch_directory.hpp"

namespace planomat {
namespace {

using Lines = std::vector<std::string>;

// The characters a generated secret is made of.
constexpr std::string_view kSecretAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// In-memory files whose operations are recorded and of which one kind can be made to fail.
class FakeFileSystem final : public platform::FileSystem {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> operations;
  std::string failing;  // "open", "write", "sync", "close" or "rename"; empty for none
  bool lastFileClosed = true;
  std::atomic<int> savesInProgress = 0;
  std::atomic<bool> savesOverlapped = false;

  Result<std::string> readFile(const std::string& path) override {
    MutexLock lock(mutex_);
    auto found = files.find(path);
    if (found == files.end()) {
      return fail(ErrorKind::notFound, "open " + path + ": no such file or directory");
    }
    return found->second;
  }

  Result<std::unique_ptr<platform::WritableFile>> createTruncated(
      const std::string& path) override {
    if (++savesInProgress > 1) savesOverlapped = true;
    MutexLock lock(mutex_);
    if (auto failed = step("open " + path, "open"); !failed) return std::unexpected(failed.error());
    files[path].clear();
    lastFileClosed = false;
    return std::make_unique<File>(*this, path);
  }

  Result<> replaceFile(const std::string& from, const std::string& to) override {
    MutexLock lock(mutex_);
    --savesInProgress;
    if (auto failed = step("rename " + from + " " + to, "rename"); !failed) return failed;
    files[to] = files[from];
    files.erase(from);
    return {};
  }

 private:
  class File final : public platform::WritableFile {
   public:
    File(FakeFileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    Result<> write(std::string_view data) override {
      MutexLock lock(fs_.mutex_);
      auto failed = fs_.step("write", "write");
      // A full disk takes part of the text before it fails.
      fs_.files[path_] += failed ? data : data.substr(0, data.size() / 2);
      return failed;
    }
    Result<> sync() override {
      MutexLock lock(fs_.mutex_);
      return fs_.step("sync", "sync");
    }
    Result<> close() override {
      MutexLock lock(fs_.mutex_);
      fs_.lastFileClosed = true;
      return fs_.step("close", "close");
    }

   private:
    FakeFileSystem& fs_;
    std::string path_;
  };

  Result<> step(std::string operation, std::string_view kind) REQUIRES(mutex_) {
    operations.push_back(std::move(operation));
    if (failing == kind) return fail("injected " + std::string(kind) + " failure");
    return {};
  }

  Mutex mutex_;
};

// ---- Loading ------------------------------------------------------------------------------

class ConfigLoad : public ::testing::Test {
 protected:
  Result<LoadedConfig> load(std::string text) {
    fs_.files["tasks.json"] = std::move(text);
    ConfigFile file("tasks.json", fs_);
    return file.loadConfig([this](std::string_view line) { warnings_.emplace_back(line); });
  }

  std::string fatal(std::string text) { return testing::errorText(load(std::move(text))); }

  FakeFileSystem fs_;
  std::vector<std::string> warnings_;
};

TEST_F(ConfigLoad, MissingFileIsFatalWithTheSystemsReason) {
  ConfigFile file("tasks.json", fs_);
  auto loaded = file.loadConfig([](std::string_view) {});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message,
            "tasks.json nicht gefunden: open tasks.json: no such file or directory");
}

TEST_F(ConfigLoad, FaultyFileIsFatalWithTheReadersMessage) {
  EXPECT_EQ(fatal(""), "tasks.json fehlerhaft: EOF");
  EXPECT_EQ(fatal(R"({"username":"u")"), "tasks.json fehlerhaft: unexpected EOF");
  EXPECT_EQ(fatal(R"({"task":[]})"), "tasks.json fehlerhaft: json: unknown field \"task\"");
}

TEST_F(ConfigLoad, MissingCredentialsAreFatalBeforeAnyTaskIsLookedAt) {
  const std::string kMessage = "Bitte Username/Password in tasks.json setzen (Basic Auth).";
  EXPECT_EQ(fatal("null"), kMessage);
  EXPECT_EQ(fatal(R"({"username":"u","password":""})"), kMessage);
  EXPECT_EQ(fatal(R"({"password":"p","tasks":[{"name":"a","path":"run.bat"},{"name":"b"}]})"),
            kMessage);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ConfigLoad, TlsWithoutBothFilesIsFatal) {
  const std::string kMessage =
      "tasks.json fehlerhaft: \"tls\" braucht \"certificate\" und \"key\", die Pfade der "
      "PEM-Dateien.";
  EXPECT_EQ(fatal(R"({"username":"u","password":"p","tls":{}})"), kMessage);
  EXPECT_EQ(fatal(R"({"username":"u","password":"p","tls":{"certificate":"c.pem"}})"), kMessage);
  EXPECT_EQ(fatal(R"({"username":"u","password":"p","tls":{"key":"k.pem","certificate":""}})"),
            kMessage);
}

TEST_F(ConfigLoad, TaskWithoutNameOrPathIsFatalAfterTheEarlierWarnings) {
  auto message = fatal(R"({"username":"u","password":"p","tasks":[
      {"name":"Alt","path":"run.bat"},
      {"path":"x.ps1","interval":"5m","enabled":true},
      {"name":"Late","path":"late.cmd"}]})");
  EXPECT_EQ(message,
            "Task ohne Name oder Path: &{Name: Path:x.ps1 Interval:5m Enabled:true Timeout: "
            "nextRun:0001-01-01 00:00:00 +0000 UTC running:false timer:<nil> mutex:{} "
            "history:[] maxLogs:0 cancelRun:<nil>}");
  EXPECT_EQ(warnings_, Lines{"Warnung: Task \"Alt\" hat keinen .ps1 Pfad: run.bat"});
  EXPECT_EQ(fatal(R"({"username":"u","password":"p","tasks":[{"name":"n","timeout":"1h"}]})"),
            "Task ohne Name oder Path: &{Name:n Path: Interval: Enabled:false Timeout:1h "
            "nextRun:0001-01-01 00:00:00 +0000 UTC running:false timer:<nil> mutex:{} "
            "history:[] maxLogs:0 cancelRun:<nil>}");
}

TEST_F(ConfigLoad, WarnsOnceForEachPathWithoutThePs1Suffix) {
  auto loaded = load(R"({"username":"u","password":"p","tasks":[
      {"name":"Backup","path":"Backup.PS1"},
      {"name":"Bat","path":"run.bat"},
      {"name":"Short","path":"a.p"},
      {"name":"Bare","path":".ps1"},
      {"name":"Blank","path":"x.ps1 "},
      {"name":"Q\"u\u00f6te","path":"C:\\Scripts\\job"}]})");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(warnings_,
            (Lines{"Warnung: Task \"Bat\" hat keinen .ps1 Pfad: run.bat",
                   "Warnung: Task \"Short\" hat keinen .ps1 Pfad: a.p",
                   "Warnung: Task \"Blank\" hat keinen .ps1 Pfad: x.ps1 ",
                   "Warnung: Task \"Q\\\"u\xC3\xB6te\" hat keinen .ps1 Pfad: C:\\Scripts\\job"}));
  EXPECT_EQ(loaded->config.Tasks->size(), 6u);  // a warned task stays in the list
}

TEST_F(ConfigLoad, WarnsAboutAnOnFailureTaskThatIsNotConfigured) {
  auto loaded = load(R"({"username":"u","password":"p","tasks":[
      {"name":"Backup","path":"b.ps1","on_failure":"Melden"},
      {"name":"Bericht","path":"r.ps1","on_failure":"Fehlt"},
      {"name":"Melden","path":"m.ps1","on_failure":"melden"}]})");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(warnings_, (Lines{"Warnung: Task \"Bericht\": unbekannter on_failure Task \"Fehlt\"",
                              "Warnung: Task \"Melden\": unbekannter on_failure Task \"melden\""}));
}

TEST_F(ConfigLoad, TakesTheThreeOutputEncodingsAndRefusesAnyOther) {
  auto loaded = load(R"({"username":"u","password":"p","tasks":[
      {"name":"a","path":"a.ps1","output_encoding":"utf-8"},
      {"name":"b","path":"b.ps1","output_encoding":"OEM"},
      {"name":"c","path":"c.ps1","output_encoding":"auto"},
      {"name":"d","path":"d.ps1"}]})");
  ASSERT_TRUE(loaded) << loaded.error().message;
  const auto& tasks = *loaded->config.Tasks;
  EXPECT_EQ(tasks[0]->outputEncoding(), TextEncoding::utf8);
  EXPECT_EQ(tasks[1]->outputEncoding(), TextEncoding::oem);
  EXPECT_EQ(tasks[2]->outputEncoding(), TextEncoding::automatic);
  EXPECT_EQ(tasks[3]->outputEncoding(), defaultTextEncoding());

  for (const char* refused : {"utf8", "cp850", " auto", "latin1"}) {
    SCOPED_TRACE(refused);
    auto faulty =
        load(std::string(R"({"username":"u","password":"p","tasks":[)") +
             R"({"name":"Backup","path":"b.ps1","output_encoding":")" + refused + R"("}]})");
    ASSERT_FALSE(faulty);
    EXPECT_EQ(faulty.error().message,
              std::string(R"(Task "Backup": output_encoding muss "utf-8", "oem" oder "auto" )") +
                  "sein, nicht \"" + refused + "\"");
  }
}

TEST_F(ConfigLoad, AMalformedRunPolicyIsFatalWithTheFilesName) {
  EXPECT_EQ(fatal(R"({"username":"u","password":"p","tasks":[
      {"name":"Backup","path":"b.ps1","overlap":"immer"}]})"),
            R"(tasks.json fehlerhaft: Task "Backup": overlap muss "skip" oder "queue" sein, )"
            R"(nicht "immer")");
  EXPECT_EQ(fatal(R"({"username":"u","password":"p","max_concurrent_runs":-2})"),
            "tasks.json fehlerhaft: max_concurrent_runs muss eine ganze Zahl von 1 bis 10000 "
            "sein, nicht -2");
  EXPECT_TRUE(fs_.operations.empty()) << "the load wrote";
}

TEST_F(ConfigLoad, FillsInTheDefaults) {
  auto loaded = load(R"({"username":"u","password":"p","tasks":[{"name":"a","path":"a.ps1"}]})");
  ASSERT_TRUE(loaded) << loaded.error().message;
  const Config& config = loaded->config;
  EXPECT_EQ(config.Listen, "127.0.0.1:8080");
  ASSERT_EQ(config.CSRFSecret.size(), 24u);
  EXPECT_EQ(config.CSRFSecret.find_first_not_of(kSecretAlphabet), std::string::npos);
  EXPECT_EQ(loaded->csrfKey, config.CSRFSecret);
  EXPECT_EQ(config.Tasks->front()->maxLogs(), 200);
}

TEST_F(ConfigLoad, KeepsWhatTheFileGives) {
  auto loaded = load(R"({"listen":":9000","username":"u","password":"p","csrf_secret":"abc"})");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->config.Listen, ":9000");
  EXPECT_EQ(loaded->config.CSRFSecret, "abc");
  EXPECT_EQ(loaded->csrfKey, "abc");
  EXPECT_FALSE(loaded->config.Tasks);
  EXPECT_TRUE(loaded->tasksByName.empty());
}

TEST_F(ConfigLoad, GeneratesAFreshSecretAtEveryStartUntilOneIsStored) {
  const std::string kFile = R"({"username":"u","password":"p"})";
  auto first = load(kFile);
  auto second = load(kFile);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->config.CSRFSecret, second->config.CSRFSecret);
}

struct NotifyCase {
  const char* name;
  std::string settings;  // members of the top level, beside the credentials
  std::string fatal;     // empty: accepted
};

void PrintTo(const NotifyCase& c, std::ostream* out) { *out << c.name; }

const NotifyCase kNotifyCases[] = {
    {"HttpsHookAndPing",
     R"("notify":{"url":"https://chat.example.org/hooks/abc?x=1"},"tasks":[{"name":"a",)"
     R"("path":"a.ps1","ping_url":"https://hc.example.org:8443/p/uuid","notify":{"on":[]}}])",
     ""},
    {"BothEventsAndAnIpv6Host",
     R"("notify":{"url":"https://[::1]:9/h","on":["failure","recovery"]})", ""},
    {"UnknownScheme", R"("notify":{"url":"ftp://h/x"})",
     "tasks.json fehlerhaft: \"notify.url\" muss mit https:// oder http:// beginnen"},
    {"NoScheme", R"("tasks":[{"name":"a","path":"a.ps1","ping_url":"hc.example.org/p"}])",
     "tasks.json fehlerhaft: Task \"a\": \"ping_url\" muss mit https:// oder http:// beginnen"},
    {"NoHost", R"("tasks":[{"name":"a","path":"a.ps1","notify":{"url":"https:///hook"}}])",
     "tasks.json fehlerhaft: Task \"a\": \"notify.url\" hat keinen Host"},
    {"NoHostBeforeThePort", R"("notify":{"url":"https://:443/"})",
     "tasks.json fehlerhaft: \"notify.url\" hat keinen Host"},
    {"Blank", R"("notify":{"url":"https://h/a b"})",
     "tasks.json fehlerhaft: \"notify.url\" enthält Leerzeichen oder Steuerzeichen"},
    {"TrailingLineBreak", R"("notify":{"url":"https://h/\n"})",
     "tasks.json fehlerhaft: \"notify.url\" enthält Leerzeichen oder Steuerzeichen"},
    {"BadPort", R"("notify":{"url":"https://h:99999/"})",
     "tasks.json fehlerhaft: \"notify.url\" hat keinen gültigen Port"},
    {"Credentials", R"("notify":{"url":"https://u:p@h/"})",
     "tasks.json fehlerhaft: \"notify.url\" darf keine Zugangsdaten vor dem Host tragen"},
    {"MissingUrl", R"("notify":{"on":["failure"]})",
     "tasks.json fehlerhaft: \"notify\" braucht \"url\""},
    {"UnknownEvent",
     R"("tasks":[{"name":"a","path":"a.ps1","notify":{"url":"https://h","on":["Failure"]}}])",
     "tasks.json fehlerhaft: Task \"a\": \"notify.on\" kennt nur \"failure\" und \"recovery\", "
     "nicht \"Failure\""},
    {"MissingCaFile", R"("notify_ca_file":"fehlt.pem")",
     "tasks.json fehlerhaft: \"notify_ca_file\" \"fehlt.pem\" nicht lesbar: "},
    {"CaFileWithoutACertificate", R"("notify_ca_file":"leer.pem")",
     "tasks.json fehlerhaft: \"notify_ca_file\" \"leer.pem\" enthält kein PEM-Zertifikat"},
};

class ConfigLoadNotify : public ConfigLoad, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(ConfigLoadNotify, AcceptsGoodAddressesAndRefusesOthersWithTheirFault) {
  fs_.files["leer.pem"] = "kein Zertifikat";
  auto loaded = load(R"({"username":"u","password":"p",)" + GetParam().settings + "}");
  if (GetParam().fatal.empty()) {
    EXPECT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(warnings_, Lines{});
  } else {
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().message.starts_with(GetParam().fatal)) << loaded.error().message;
  }
}

INSTANTIATE_TEST_SUITE_P(Addresses, ConfigLoadNotify, ::testing::ValuesIn(kNotifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigLoad, WarnsOnceForEachPlainHttpAddressNamingOnlyItsHost) {
  auto loaded = load(R"({"username":"u","password":"p",
      "notify":{"url":"http://chat.intern/hooks/geheim"},
      "tasks":[{"name":"a","path":"a.ps1","ping_url":"HTTP://10.0.0.5:8000/p"}]})");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(warnings_,
            (Lines{"WARN: \"notify.url\" geht unverschlüsselt (http://) an chat.intern",
                   "WARN: Task \"a\": \"ping_url\" geht unverschlüsselt (http://) an 10.0.0.5"}));
}

TEST_F(ConfigLoad, IndexesTasksByNameWithTheLaterOfTwoNamesakes) {
  auto loaded = load(R"({"username":"u","password":"p","tasks":[
      {"name":"a","path":"first.ps1"},{"name":"b","path":"b.ps1"},{"name":"a","path":"second.ps1"}]})");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->config.Tasks->size(), 3u);
  ASSERT_EQ(loaded->tasksByName.size(), 2u);
  EXPECT_EQ(loaded->tasksByName.at("a"), (*loaded->config.Tasks)[2]);
  EXPECT_EQ(loaded->tasksByName.at("b"), (*loaded->config.Tasks)[1]);
}

// ---- Accounts, tokens and the audit log ----------------------------------------------------

// A well-formed Argon2id string (its tag checks nothing here: the load only reads its form).
const std::string kHash =
    "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$" + std::string(43, 'A');
const std::string kDigest(64, 'a');

std::string user(std::string_view name, std::string_view password, std::string_view role) {
  return R"({"name":")" + std::string(name) + R"(","password":")" + std::string(password) +
         R"(","role":")" + std::string(role) + R"("})";
}

std::string token(std::string_view name, std::string_view digest, std::string_view role) {
  return R"({"name":")" + std::string(name) + R"(","sha256":")" + std::string(digest) +
         R"(","role":")" + std::string(role) + R"("})";
}

struct AccessEntryCase {
  const char* name;
  std::string members;  // beside the seed's "username" and "password"
  std::string message;  // after "tasks.json fehlerhaft: "; kSucceeded: accepted
};

void PrintTo(const AccessEntryCase& c, std::ostream* out) { *out << c.name; }

const std::string kRoles = " (viewer, operator oder admin)";
const std::string kNoHash =
    "\"password\" muss ein Argon2id-Hash sein: kein Argon2id-Hash der Version 19 "
    "($argon2id$v=19$...)";

const AccessEntryCase kAccessEntries[] = {
    {"AllKinds",
     R"("users":[)" + user("anna", kHash, "viewer") + "," + user("bert", kHash, "admin") +
         R"(],"tokens":[)" + token("prom", kDigest, "viewer") + R"(],"audit_log":"audit.jsonl")",
     testing::kSucceeded},
    {"EmptyLists", R"("users":[],"tokens":[],"audit_log":"")", testing::kSucceeded},
    // users
    {"UsersAsObject", R"("users":{})",
     "json: \"users\" must be an array of objects, not an object"},
    {"UsersAsText", R"("users":"anna")",
     "json: \"users\" must be an array of objects, not a string"},
    {"UserAsText", R"("users":["anna"])",
     "json: each element of \"users\" must be an object, not a string"},
    {"UserAsNull", R"("users":[null])",
     "json: each element of \"users\" must be an object, not null"},
    {"UserWithATokensKey", R"("users":[{"name":"anna","sha256":")" + kDigest + R"("}])",
     "json: unknown field \"sha256\""},
    {"UserNameAsNumber", R"("users":[{"name":1,"password":")" + kHash + R"(","role":"viewer"}])",
     "json: \"name\" must be a string, not a number"},
    {"UserWithoutName", R"("users":[)" + user("", kHash, "viewer") + "]",
     "users[0]: \"name\" fehlt"},
    {"UserWithoutRole", R"("users":[{"name":"anna","password":")" + kHash + R"("}])",
     "users[0]: unbekannte Rolle \"\"" + kRoles},
    {"UserOfUnknownRole", R"("users":[)" + user("anna", kHash, "root") + "]",
     "users[0]: unbekannte Rolle \"root\"" + kRoles},
    {"UserWithoutPassword", R"("users":[{"name":"anna","role":"viewer"}])", "users[0]: " + kNoHash},
    {"UserWithAPlainPassword", R"("users":[)" + user("anna", "geheim", "viewer") + "]",
     "users[0]: " + kNoHash},
    {"UserHashCutOff",
     R"("users":[)" + user("anna", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ", "viewer") + "]",
     "users[0]: \"password\" muss ein Argon2id-Hash sein: erwartet ...$Parameter$Salz$Hash"},
    {"UserHashWithTooLittleMemory",
     R"("users":[)" +
         user("anna", "$argon2id$v=19$m=4,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$" + std::string(43, 'A'),
              "viewer") +
         "]",
     "users[0]: \"password\" muss ein Argon2id-Hash sein: Parameter m außerhalb von 8..1048576"},
    {"UserNamedAsTheSeed", R"("users":[)" + user("admin", kHash, "viewer") + "]",
     "users[0]: Name \"admin\" doppelt"},
    {"SecondUserOfTheSameName",
     R"("users":[)" + user("anna", kHash, "viewer") + "," + user("anna", kHash, "admin") + "]",
     "users[1]: Name \"anna\" doppelt"},
    // tokens
    {"TokensAsObject", R"("tokens":{"prom":"x"})",
     "json: \"tokens\" must be an array of objects, not an object"},
    {"TokenAsNumber", R"("tokens":[7])",
     "json: each element of \"tokens\" must be an object, not a number"},
    {"TokenWithAPassword", R"("tokens":[{"name":"prom","password":"x"}])",
     "json: unknown field \"password\""},
    {"TokenRoleAsBoolean",
     R"("tokens":[{"name":"prom","sha256":")" + kDigest + R"(","role":true}])",
     "json: \"role\" must be a string, not a boolean"},
    {"TokenWithoutName", R"("tokens":[)" + token("", kDigest, "viewer") + "]",
     "tokens[0]: \"name\" fehlt"},
    {"TokenOfUnknownRole", R"("tokens":[)" + token("prom", kDigest, "reader") + "]",
     "tokens[0]: unbekannte Rolle \"reader\"" + kRoles},
    {"TokenWithoutDigest", R"("tokens":[{"name":"prom","role":"viewer"}])",
     "tokens[0]: \"sha256\" muss 64 Hex-Ziffern haben"},
    {"TokenDigestTooShort", R"("tokens":[)" + token("prom", kDigest.substr(2), "viewer") + "]",
     "tokens[0]: \"sha256\" muss 64 Hex-Ziffern haben"},
    {"TokenDigestNotHex", R"("tokens":[)" + token("prom", std::string(64, 'z'), "viewer") + "]",
     "tokens[0]: \"sha256\" muss 64 Hex-Ziffern haben"},
    {"SecondTokenOfTheSameName",
     R"("tokens":[)" + token("prom", kDigest, "viewer") + "," +
         token("prom", std::string(64, 'b'), "viewer") + "]",
     "tokens[1]: Name \"prom\" doppelt"},
    {"SecondTokenOfTheSameDigest",
     R"("tokens":[)" + token("prom", kDigest, "viewer") + "," + token("bot", kDigest, "admin") +
         "]",
     "tokens[1]: derselbe sha256 wie ein anderer Token"},
    // audit_log
    {"AuditLogAsNumber", R"("audit_log":1)", "json: \"audit_log\" must be a string, not a number"},
    {"AuditLogAsBoolean", R"("audit_log":true)",
     "json: \"audit_log\" must be a string, not a boolean"},
    {"AuditLogAsList", R"("audit_log":["a.jsonl"])",
     "json: \"audit_log\" must be a string, not an array"},
    {"AuditLogAsObject", R"("audit_log":{"path":"a.jsonl"})",
     "json: \"audit_log\" must be a string, not an object"},
};

class ConfigLoadAccessEntry : public ConfigLoad,
                              public ::testing::WithParamInterface<AccessEntryCase> {};

// Each malformed entry is fatal with its place and reason; the load writes nothing.
TEST_P(ConfigLoadAccessEntry, IsFatalWithItsPlaceAndReason) {
  const AccessEntryCase& c = GetParam();
  std::string message = fatal(R"({"username":"admin","password":"pw",)" + c.members + "}");
  if (c.message == testing::kSucceeded) {
    EXPECT_EQ(message, c.message);
  } else {
    EXPECT_EQ(message, "tasks.json fehlerhaft: " + c.message);
  }
  EXPECT_TRUE(fs_.operations.empty());
}

INSTANTIATE_TEST_SUITE_P(Entries, ConfigLoadAccessEntry, ::testing::ValuesIn(kAccessEntries),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The secret ---------------------------------------------------------------------------

TEST(RandomString, MapsEachByteOntoTheAlphabetModulo62) {
  const std::pair<unsigned char, char> kCases[] = {
      {0, 'a'},  {25, 'z'}, {26, 'A'},  {51, 'Z'},  {52, '0'},
      {61, '9'}, {62, 'a'}, {123, '9'}, {124, 'a'}, {255, 'h'},
  };
  for (auto [byte, character] : kCases) {
    EXPECT_EQ(secretCharacter(byte), character) << "byte " << int(byte);
  }
}

TEST(RandomString, GivesExactlyNCharactersOfTheAlphabet) {
  for (std::size_t n : {0u, 1u, 24u, 1000u}) {
    auto text = randomString(n);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(text->size(), n);
    EXPECT_EQ(text->find_first_not_of(kSecretAlphabet), std::string::npos);
  }
}

// ---- Saving -------------------------------------------------------------------------------

TEST(TemporaryPath, IsTheDottedNameWithTmpBesideTheFile) {
  EXPECT_EQ(temporaryPathFor("tasks.json"), ".tasks.json.tmp");
  EXPECT_EQ(temporaryPathFor("conf/tasks.json"), "conf/.tasks.json.tmp");
  EXPECT_EQ(temporaryPathFor("/srv/app/tasks.json"), "/srv/app/.tasks.json.tmp");
}

Config sampleConfig() {
  Config config;
  config.Listen = "127.0.0.1:8080";
  config.Username = "u";
  config.Password = "p";
  auto task = std::make_shared<Task>();
  task->Name = "a";
  task->Path = "a.ps1";
  config.Tasks = std::vector<TaskPtr>{task};
  config.CSRFSecret = "secret";
  return config;
}

TEST(ConfigSave, WritesTheTemporaryFileThenRenamesItOverTheConfig) {
  FakeFileSystem fs;
  fs.files["tasks.json"] = "old";
  ConfigFile file("tasks.json", fs);
  Config config = sampleConfig();
  ASSERT_TRUE(file.saveConfigAtomic(config));
  EXPECT_EQ(fs.operations, (Lines{"open .tasks.json.tmp", "write", "sync", "close",
                                  "rename .tasks.json.tmp tasks.json"}));
  EXPECT_EQ(fs.files["tasks.json"], writeConfig(config));
  EXPECT_FALSE(fs.files.contains(".tasks.json.tmp"));
}

struct SaveFault {
  const char* step;
  Lines operations;  // the operations up to the failing one; a file already open is closed
  const char* temporaryContent;  // "none", "half" or "all" of the text
};

void PrintTo(const SaveFault& fault, std::ostream* out) { *out << fault.step; }

class ConfigSaveFault : public ::testing::TestWithParam<SaveFault> {};

TEST_P(ConfigSaveFault, LeavesTheConfigFileUnchanged) {
  FakeFileSystem fs;
  fs.files["tasks.json"] = "old";
  fs.failing = GetParam().step;
  ConfigFile file("tasks.json", fs);
  Config config = sampleConfig();
  std::string text = writeConfig(config);

  auto saved = file.saveConfigAtomic(config);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "injected " + std::string(GetParam().step) + " failure");
  EXPECT_EQ(fs.files["tasks.json"], "old");
  EXPECT_EQ(fs.operations, GetParam().operations);
  EXPECT_TRUE(fs.lastFileClosed);
  std::string_view remains = GetParam().temporaryContent;
  if (remains == "none") {
    EXPECT_FALSE(fs.files.contains(".tasks.json.tmp"));
  } else {
    EXPECT_EQ(fs.files[".tasks.json.tmp"],
              remains == "half" ? text.substr(0, text.size() / 2) : text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, ConfigSaveFault,
    ::testing::Values(SaveFault{"open", {"open .tasks.json.tmp"}, "none"},
                      SaveFault{"write", {"open .tasks.json.tmp", "write", "close"}, "half"},
                      SaveFault{"sync", {"open .tasks.json.tmp", "write", "sync", "close"}, "all"},
                      SaveFault{"close", {"open .tasks.json.tmp", "write", "sync", "close"}, "all"},
                      SaveFault{"rename",
                                {"open .tasks.json.tmp", "write", "sync", "close",
                                 "rename .tasks.json.tmp tasks.json"},
                                "all"}),
    [](const auto& info) { return std::string(info.param.step); });

TEST(ConfigSave, SavesNeverOverlap) {
  FakeFileSystem fs;
  ConfigFile file("tasks.json", fs);
  Config config = sampleConfig();
  std::vector<std::thread> savers;
  for (int i = 0; i < 8; ++i) {
    savers.emplace_back([&] {
      for (int j = 0; j < 50; ++j) ASSERT_TRUE(file.saveConfigAtomic(config));
    });
  }
  for (auto& saver : savers) saver.join();
  EXPECT_FALSE(fs.savesOverlapped);
  EXPECT_EQ(fs.files["tasks.json"], writeConfig(config));
}

TEST(ConfigSave, PersistOrLogWarnsAndCarriesOn) {
  FakeFileSystem fs;
  fs.files["tasks.json"] = "old";
  fs.failing = "rename";
  ConfigFile file("tasks.json", fs);
  ::testing::internal::CaptureStderr();
  file.persistOrLog(sampleConfig());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.ends_with(" WARN: Konnte tasks.json nicht speichern: injected rename failure\n"))
      << log;
  EXPECT_EQ(fs.files["tasks.json"], "old");
}

// ---- Against the real file system ----------------------------------------------------------

class ConfigOnDisk : public ::testing::Test {
 protected:
  // Its removal gives back the owner's rights a test takes away.
  testing::ScratchDirectory scratch_{"config-test"};
  const std::string directory_ = scratch_.path();
  const std::string path_ = scratch_.path("tasks.json");
};

TEST_F(ConfigOnDisk, FileThatOpensButCannotBeReadIsFaulty) {
  ASSERT_TRUE(std::filesystem::create_directory(path_));
  ConfigFile file(path_);
  auto loaded = file.loadConfig([](std::string_view) {});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, path_ + " fehlerhaft: read " + path_ + ": is a directory");
}

TEST_F(ConfigOnDisk, SaveRewritesTheLoadedFileInItsOwnForm) {
  scratch_.writeText("tasks.json",
                     R"({"Listen":"","USERNAME":"u","password":"p","csrf_secret":"abc",
      "TASKS":[{"name":"a","Path":"a.ps1","enabled":false,"interval":""}]} trailing text)");
  ConfigFile file(path_);
  auto loaded = file.loadConfig([](std::string_view) {});
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(file.saveConfigAtomic(loaded->config));
  EXPECT_EQ(scratch_.readText("tasks.json"),
            "{\n"
            "  \"listen\": \"127.0.0.1:8080\",\n"
            "  \"username\": \"u\",\n"
            "  \"password\": \"p\",\n"
            "  \"scripts_dir\": \"\",\n"
            "  \"tasks\": [\n"
            "    {\n"
            "      \"name\": \"a\",\n"
            "      \"path\": \"a.ps1\"\n"
            "    }\n"
            "  ],\n"
            "  \"csrf_secret\": \"abc\"\n"
            "}");
  EXPECT_FALSE(std::filesystem::exists(directory_ + "/.tasks.json.tmp"));
}

TEST_F(ConfigOnDisk, GeneratedSecretIsStoredAndReusedAfterASave) {
  scratch_.writeText("tasks.json", R"({"username":"u","password":"p"})");
  ConfigFile file(path_);
  auto first = file.loadConfig([](std::string_view) {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(file.saveConfigAtomic(first->config));
  auto second = file.loadConfig([](std::string_view) {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->config.CSRFSecret, first->config.CSRFSecret);
}

TEST_F(ConfigOnDisk, SaveFlushesBeforeTheRenameAndAFailureAtAnyStepKeepsTheOldFile) {
  testing::FaultyFiles files(directory_);
  ConfigFile file(path_, files.configFiles());
  Config config = sampleConfig();
  std::string log;
  testing::failEachCallInTurn(
      files,
      {"create .tasks.json.tmp", "write .tasks.json.tmp", "sync .tasks.json.tmp",
       "close .tasks.json.tmp", "rename .tasks.json.tmp -> tasks.json"},
      [&] { scratch_.writeText("tasks.json", "old"); },
      [&] {
        ::testing::internal::CaptureStderr();
        file.persistOrLog(config);
        log = ::testing::internal::GetCapturedStderr();
      },
      [&](std::size_t failed) {
        if (!failed) {
          EXPECT_EQ(log, "");
          EXPECT_EQ(scratch_.readText("tasks.json"), writeConfig(config));
          return;
        }
        EXPECT_TRUE(
            log.ends_with(" WARN: Konnte " + path_ + " nicht speichern: " + files.failure() + "\n"))
            << log;
        EXPECT_EQ(scratch_.readText("tasks.json"), "old");
      });
}

TEST_F(ConfigOnDisk, StaleTemporaryFileIsTruncatedAndReused) {
  scratch_.writeText("tasks.json", "old");
  scratch_.writeText(".tasks.json.tmp", std::string(10000, 'x'));
  ConfigFile file(path_);
  Config config = sampleConfig();
  ASSERT_TRUE(file.saveConfigAtomic(config));
  EXPECT_EQ(scratch_.readText("tasks.json"), writeConfig(config));
  EXPECT_FALSE(std::filesystem::exists(directory_ + "/.tasks.json.tmp"));
}

}  // namespace
}  // namespace planomat
