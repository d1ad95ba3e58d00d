#include "manager/shell/services/shell_services.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>

#include "internal/files/files.h"
#include "internal/text/text.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "internal/platform/program_run.h"
#include "testing/support/eventually.h"
#include "testing/support/program.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

using namespace std::chrono_literals;

using httpserver::testing::exchange;
using httpserver::testing::RawResponse;

// A program installed on the machine, by its full path; empty when it is not.
std::string installed(const std::string& program) {
  for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::filesystem::path path = std::filesystem::path(folder) / program;
    if (std::filesystem::exists(path)) return path.string();
  }
  return {};
}

// A virtual X display of the test's own (Xvfb, which picks a free display number itself and
// writes it to the file), as the desktop's display the dialog shows on.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& numberFile)
      : server_(std::vector<std::string>{"/bin/sh", "-c",
                                         "exec Xvfb -displayfd 3 -screen 0 640x480x24 "
                                         "-nolisten tcp 3>\"$0\" 2>/dev/null",
                                         numberFile},
                testsupport::environmentWith({})) {
    std::string number;
    EXPECT_TRUE(testsupport::eventually([&] {
      number = files::readFile(numberFile).value_or("");
      return number.ends_with('\n');
    }));
    name_ = ":" + std::string(text::trim(number));
  }
  const std::string& name() const { return name_; }

 private:
  testsupport::ProgramUnderTest server_;
  std::string name_;
};

// The three routes on a real server, with the fake shell standing in for the desktop's opener
// and picker programs.
struct ShellServicesTest : ::testing::Test {
  testsupport::TempDir dir;
  EventLog events{DataFolder{dir.path() / "data"}};
  std::string shellLog = dir.file("shell.log");
  httpserver::Router router;
  std::unique_ptr<httpserver::Server> server;

  void SetUp() override {
    for (const char* name :
         {"SCANLUME_URL_OPENER", "SCANLUME_TEXT_OPENER", "SCANLUME_FOLDER_PICKER"}) {
      ::setenv(name, SCANLUME_FAKE_SHELL_BIN, 1);
    }
    ::setenv("SCANLUME_FAKE_SHELL_LOG", shellLog.c_str(), 1);
    ::unsetenv("SCANLUME_FAKE_SHELL_FAIL");
    ::unsetenv("SCANLUME_FAKE_SHELL_ANSWER");
    ::unsetenv("SCANLUME_FAKE_SHELL_CANCEL");
    router.handle("/api/open-url", openURLRoute());
    router.handle("/api/manager/log/open", openManagerLogRoute(events));
    router.handle("/api/ui/select-folder", selectFolderRoute());
    server = std::move(*httpserver::Server::listen({}, router.handler()));
    server->start();
  }

  RawResponse post(std::string_view path, std::string_view body, std::string_view method = "POST") {
    return exchange(server->port(),
                    std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + std::string(body));
  }
  // The lines the fake shell wrote, once `count` have come (openers are not waited for).
  std::string shellLines(std::size_t count) {
    std::string text;
    testsupport::eventually([&] {
      text = files::readFile(shellLog).value_or("");
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count;
    });
    return text;
  }
};

std::string failure(std::string_view word) {
  return "{\"ok\":false,\"error\":\"" + std::string(word) + "\"}\n";
}

TEST_F(ShellServicesTest, OpensOnlyWebAddressesWithAHost) {
  EXPECT_EQ(post("/api/open-url", R"({"url":" https://delivery.example/pair?c=1 "})").body,
            "{\"ok\":true}\n");
  EXPECT_EQ(shellLines(1), "https://delivery.example/pair?c=1\t\n");

  for (std::string_view refused : {"ftp://host/x", "mailto:a@b.c", "http://", "file:///C:/x",
                                   "not a url", "javascript:alert(1)"}) {
    const RawResponse reply = post("/api/open-url", "{\"url\":\"" + std::string(refused) + "\"}");
    EXPECT_EQ(reply.status, 400) << refused;
    EXPECT_EQ(reply.body, failure("invalid_external_url")) << refused;
  }
  for (std::string_view bad : {"", "not json", R"({"url":5})"}) {
    EXPECT_EQ(post("/api/open-url", bad).body, failure("invalid_json")) << bad;
  }
  EXPECT_EQ(post("/api/open-url", "", "GET").body, failure("method_not_allowed"));
  EXPECT_EQ(shellLines(1), "https://delivery.example/pair?c=1\t\n");
}

TEST_F(ShellServicesTest, OpeningTheLogIsRecordedFirstEvenWhenTheEditorCannotStart) {
  const RawResponse opened = post("/api/manager/log/open", "");
  EXPECT_EQ(opened.status, 200);
  EXPECT_NE(opened.body.find(events.path().string()), std::string::npos);
  EXPECT_EQ(shellLines(1), events.path().string() + "\t\n");

  ::setenv("SCANLUME_TEXT_OPENER", dir.file("missing-editor").c_str(), 1);
  const RawResponse failed = post("/api/manager/log/open", "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("не удалось открыть TXT-журнал: "), std::string::npos);
  const std::string log = events.tail(4096);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find("Manager log opened by user"), std::string::npos);
  EXPECT_EQ(post("/api/manager/log/open", "", "GET").body, failure("method not allowed"));
}

TEST_F(ShellServicesTest, FolderDialogGetsItsInitialFolderOnlyThroughTheEnvironment) {
  const std::string initial = "C:\\Backups\\O'Brien $HOME";
  ::setenv("SCANLUME_FAKE_SHELL_ANSWER", "D:\\Резерв\n", 1);
  const RawResponse chosen =
      post("/api/ui/select-folder", R"({"initial_path":"  C:\\Backups\\O'Brien $HOME "})");
  EXPECT_EQ(chosen.status, 200);
  EXPECT_EQ(chosen.body, R"({"ok":true,"cancelled":false,"path":"D:\\Резерв"})"
                         "\n");
  const std::string line = shellLines(1);
  EXPECT_TRUE(line.ends_with("\t" + initial + "\n")) << line;
  EXPECT_EQ(line.find("O'Brien"), line.rfind("O'Brien"));
  EXPECT_EQ(line.find("--filename="), std::string::npos) << line;

  ::setenv("SCANLUME_FAKE_SHELL_FAIL", " Add-Type: assembly not found \n", 1);
  const RawResponse failed = post("/api/ui/select-folder", "{}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, failure("Add-Type: assembly not found"));
  EXPECT_EQ(post("/api/ui/select-folder", "[1]").body, failure("invalid_json"));
}

// The dialog opens inside an initial folder that exists, and its Cancel (status 1, as zenity
// ends) on the desktop's display is the user's choice, not a failure.
TEST_F(ShellServicesTest, FolderDialogOpensAtAnExistingFolderAndItsCancelIsNoFailure) {
  if (installed("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
  const VirtualDisplay display(dir.file("display"));
  ::setenv("DISPLAY", display.name().c_str(), 1);
  const std::string existing = dir.file("Резервы O'Brien");
  ASSERT_TRUE(std::filesystem::create_directory(existing));
  ::setenv("SCANLUME_FAKE_SHELL_CANCEL", "1", 1);
  const RawResponse cancelled = post("/api/ui/select-folder", "{\"initial_path\":\"" + existing + "\"}");
  ::unsetenv("DISPLAY");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body, R"({"ok":true,"cancelled":true,"path":""})"
                            "\n");
  EXPECT_NE(shellLines(1).find("\t--filename=" + existing + "/\t"), std::string::npos)
      << shellLines(1);
}

// zenity ends as on Cancel when it has no display to show its dialog on (a headless start): that
// is the dialog's failure, which the page shows, not a Cancel it would pass over in silence.
TEST_F(ShellServicesTest, AFolderDialogWithoutADisplayFails) {
  const std::string zenity = installed("zenity");
  if (zenity.empty()) GTEST_SKIP() << "zenity is not installed";
  ::setenv("SCANLUME_FOLDER_PICKER", zenity.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  for (const char* display : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    if (display) {
      ::setenv("DISPLAY", display, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    const RawResponse failed = post("/api/ui/select-folder", R"({"initial_path":""})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body,
              failure("не удалось открыть окно выбора папки: no display: DISPLAY is not set"));
  }
}

// An environment variable set for the life of the object, as it was before afterwards; none
// unsets it.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedVariable() { set(old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A Russian desktop's locale that the locale folders of the tests (LOCPATH: the one made here
// and the system's, without its archive) do not hold.
constexpr const char* kLackedLocale = "ru_RU.UTF-8";

platform::ProgramRun run(const std::string& program, const std::vector<std::string>& arguments) {
  return platform::runProgram(program, arguments, clock::systemClock(), 30s);
}

// A picker, made at `picker`, that answers with GTK's own word for its Cancel button and the
// character set it runs in, through the gettext program given: it stands for zenity where the
// test looks at the dialog's language.
std::string wordsPicker(const std::string& gettext, const std::string& picker) {
  EXPECT_TRUE(files::writeFileAtomic(picker,
                                     "#!/bin/sh\nprintf '%s %s\\n' \"$(" + gettext +
                                         " -d gtk30 _Cancel)\" \"$(locale charmap)\"\n",
                                     0700));
  return picker;
}

// A Russian desktop's Windows code page, made from glibc's locale sources in `folder` (for
// LOCPATH); false when it cannot be made.
bool madeRussianCodePage(const std::string& localedef, const std::string& folder) {
  std::filesystem::create_directory(folder);
  return !run(localedef, {"-i", "ru_RU", "-f", "CP1251", folder + "/ru_RU.CP1251"}).failure;
}

// Whatever the manager's own locale, the folder the user takes in the real dialog arrives as its
// path: the C locale of LANG=C, or of a program started without LANG, a Russian desktop's
// Windows code page, made here from glibc's locale sources, and a Russian desktop's UTF-8 locale
// where the machine lacks it.
TEST_F(ShellServicesTest, AFolderTakenInTheDialogArrivesIntactInAnyLocale) {
  const std::string zenity = installed("zenity");
  const std::string xdotool = installed("xdotool");
  const std::string localedef = installed("localedef");
  if (installed("Xvfb").empty() || zenity.empty() || xdotool.empty() || localedef.empty()) {
    GTEST_SKIP() << "Xvfb, zenity, xdotool or localedef is not installed";
  }
  const std::string locales = dir.file("locales");
  if (!madeRussianCodePage(localedef, locales)) {
    GTEST_SKIP() << "the ru_RU.CP1251 locale cannot be made (no locale sources: locales)";
  }
  const VirtualDisplay display(dir.file("display"));
  const ScopedVariable onDisplay("DISPLAY", display.name());
  const ScopedVariable picker("SCANLUME_FOLDER_PICKER", zenity);
  // The dialog's settings kept in memory: no session bus here to store them.
  const ScopedVariable settings("GSETTINGS_BACKEND", "memory");
  const ScopedVariable localeFolders("LOCPATH", locales + ":/usr/lib/locale");
  const ScopedVariable noOverride("LC_ALL", std::nullopt);
  const std::string folder = dir.file("Резервные копии магазина");
  ASSERT_TRUE(std::filesystem::create_directory(folder));

  for (const std::optional<std::string>& locale :
       {std::optional<std::string>("C"), std::optional<std::string>(),
        std::optional<std::string>("ru_RU.CP1251"), std::optional<std::string>(kLackedLocale)}) {
    SCOPED_TRACE(locale.value_or("no LANG"));
    const ScopedVariable lang("LANG", locale);
    auto reply = std::async(std::launch::async, [&] {
      return post("/api/ui/select-folder", "{\"initial_path\":\"" + folder + "\"}");
    });
    // The dialog opens at the folder; Enter takes it. A key pressed before the dialog takes
    // input is lost, so it is pressed again until the request has ended.
    bool shown = false;
    while (reply.wait_for(300ms) != std::future_status::ready) {
      std::istringstream windows(run(xdotool, {"search", "--onlyvisible", "--class", "zenity"}).output);
      for (std::string window; std::getline(windows, window);) {
        shown = true;
        run(xdotool, {"windowfocus", "--sync", window, "key", "Return"});
      }
    }
    const RawResponse chosen = reply.get();
    EXPECT_TRUE(shown);
    EXPECT_EQ(chosen.status, 200);
    EXPECT_EQ(chosen.body, "{\"ok\":true,\"cancelled\":false,\"path\":\"" + folder + "\"}\n");
  }
}

// The dialog speaks the desktop's language, however the desktop sets it, while its characters
// are UTF-8 (the words picker stands for zenity).
TEST_F(ShellServicesTest, TheFolderDialogSpeaksTheDesktopsLanguageInUTF8) {
  const std::string localedef = installed("localedef");
  const std::string gettext = installed("gettext");
  if (localedef.empty() || gettext.empty() ||
      !std::filesystem::exists("/usr/share/locale/ru/LC_MESSAGES/gtk30.mo")) {
    GTEST_SKIP() << "localedef, gettext or GTK's Russian messages are not installed";
  }
  const std::string locales = dir.file("locales");
  if (!madeRussianCodePage(localedef, locales)) {
    GTEST_SKIP() << "the ru_RU.CP1251 locale cannot be made (no locale sources: locales)";
  }
  const ScopedVariable usePicker("SCANLUME_FOLDER_PICKER",
                                 wordsPicker(gettext, dir.file("picker")));
  const ScopedVariable localeFolders("LOCPATH", locales + ":/usr/lib/locale");
  const ScopedVariable noLanguageList("LANGUAGE", std::nullopt);

  struct Desktop {
    std::optional<std::string> all, messages, lang;
  };
  const std::optional<std::string> none;
  for (const Desktop& desktop :
       {Desktop{.all = none, .messages = none, .lang = "ru_RU.CP1251"},
        Desktop{.all = none, .messages = "ru_RU.CP1251", .lang = "C"},
        Desktop{.all = "ru_RU.CP1251", .messages = "C", .lang = "C"}}) {
    const ScopedVariable all("LC_ALL", desktop.all);
    const ScopedVariable messages("LC_MESSAGES", desktop.messages);
    const ScopedVariable lang("LANG", desktop.lang);
    SCOPED_TRACE(desktop.all.value_or("") + "/" + desktop.messages.value_or("") + "/" +
                 desktop.lang.value_or(""));
    const RawResponse chosen = post("/api/ui/select-folder", "{}");
    EXPECT_EQ(chosen.status, 200);
    EXPECT_EQ(chosen.body, R"({"ok":true,"cancelled":false,"path":"_Отмена UTF-8"})"
                           "\n");
  }
}

// The desktop's language reaches the dialog also where the machine lacks the desktop's locale,
// which glibc would otherwise drop whole, C's English words and characters with it; a desktop
// whose messages are C keeps its English words, whatever list of languages it names.
TEST_F(ShellServicesTest, TheFolderDialogSpeaksTheDesktopsLanguageWhereItsLocaleIsMissing) {
  const std::string gettext = installed("gettext");
  if (gettext.empty() || !std::filesystem::exists("/usr/share/locale/ru/LC_MESSAGES/gtk30.mo")) {
    GTEST_SKIP() << "gettext or GTK's Russian messages are not installed";
  }
  const ScopedVariable usePicker("SCANLUME_FOLDER_PICKER",
                                 wordsPicker(gettext, dir.file("picker")));
  // The system's locale folder without its archive, where ru_RU.UTF-8 would be.
  const ScopedVariable localeFolders("LOCPATH", "/usr/lib/locale");
  const ScopedVariable noOverride("LC_ALL", std::nullopt);
  const ScopedVariable noMessages("LC_MESSAGES", std::nullopt);
  // Where glibc would find it there, under its own name or its normalised one.
  for (const char* folder : {"/usr/lib/locale/ru_RU.UTF-8", "/usr/lib/locale/ru_RU.utf8"}) {
    if (std::filesystem::exists(folder))
      GTEST_SKIP() << kLackedLocale << " is installed: " << folder;
  }

  struct Desktop {
    std::string lang;
    std::optional<std::string> languages;
    std::string words;
  };
  for (const Desktop& desktop :
       {Desktop{kLackedLocale, std::nullopt, "_Отмена"}, Desktop{kLackedLocale, "ru:de", "_Отмена"},
        Desktop{"C", "ru", "_Cancel"}}) {
    SCOPED_TRACE(desktop.lang + " " + desktop.languages.value_or(""));
    const ScopedVariable lang("LANG", desktop.lang);
    const ScopedVariable languages("LANGUAGE", desktop.languages);
    const RawResponse chosen = post("/api/ui/select-folder", "{}");
    EXPECT_EQ(chosen.status, 200);
    EXPECT_EQ(chosen.body,
              R"({"ok":true,"cancelled":false,"path":")" + desktop.words + " UTF-8\"}\n");
  }
}

}  // namespace
}  // namespace scanlume::manager
