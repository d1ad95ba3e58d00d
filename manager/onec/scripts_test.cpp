/*
 * Checks the generated PowerShell texts and the joining of log tails by comparing strings and
 * files. Short commands are compared whole, while the nested ones are decoded layer by layer with
 * the fakepowershell parsers and compared with the values that went in. Inputs are chosen to be
 * hard to quote or as long as a request allows, since quoting and length are what can break a
 * command passed through several layers.
 */
#include "manager/onec/scripts.h"

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/files/files.h"
#include "manager/onec/elevated.h"
#include "manager/powershell/powershell.h"
#include "testing/fakepowershell/decode.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager::onec {
namespace {

namespace fs = std::filesystem;

// The password is a marker that the decode chain test searches for in the output. The optional
// steps keep their defaults, and the tests count on these being off until they set them.
OneCInstallRequest request(std::string value) {
  OneCInstallRequest r;
  r.configuration = "ut11";
  r.connection_type = "File";
  r.connection_value = std::move(value);
  r.user = "Admin";
  r.password = "never-in-a-script";
  return r;
}

TEST(InstallerScripts, InnerCommandIsExactlyTheScriptCallAndItsExitCode) {
  // The apostrophe in the value must come out doubled in the expected text below.
  OneCInstallRequest r = request("C:\\Bases\\O'Neil");
  EXPECT_EQ(buildInstallerCommand("C:\\pkg\\install.ps1", "C:\\job\\1c-password.txt",
                                  "C:\\job\\result.json", r),
            "$ErrorActionPreference='Stop'; & 'C:\\pkg\\install.ps1' -NonInteractive "
            "-AcceptInstall -ConnectionType 'File' -ConnectionValue 'C:\\Bases\\O''Neil' -User "
            "'Admin' -PasswordFile 'C:\\job\\1c-password.txt' -ResultJson 'C:\\job\\result.json'; "
            "if ($null -eq $LASTEXITCODE) { exit 0 } else { exit [int]$LASTEXITCODE }");
  r.create_full_backup = true;
  // The match includes the following "; if", which proves that the switch is still part of the
  // script call and not of the exit code statement.
  EXPECT_NE(
      buildInstallerCommand("s.ps1", "p", "r", r).find("-ResultJson 'r' -CreateFullBackup; if"),
      std::string::npos);
}

TEST(InstallerScripts, LauncherStartsPowerShellElevatedAndPassesItsExitCode) {
  // Each argument is a separate quoted literal. -PassThru returns the process object and -Wait
  // holds until it ends; the closing $p.ExitCode depends on both.
  EXPECT_EQ(buildLauncherCommand(
                {"-NoProfile", "-ExecutionPolicy", "Bypass", "-EncodedCommand", "ZABpAHIA"}),
            "$p=Start-Process -FilePath 'powershell.exe' -Verb RunAs -Wait -PassThru "
            "-ArgumentList @('-NoProfile','-ExecutionPolicy','Bypass','-EncodedCommand',"
            "'ZABpAHIA'); exit $p.ExitCode");
}

TEST(InstallerScripts, SessionFragmentOnlySpeaksWhenClosingIsOff) {
  OneCInstallRequest r = request("C:\\Shop");
  EXPECT_EQ(buildSessionCloseScript(r),
            "Write-Host 'Автоматическое закрытие локальных сеансов 1С отключено.' "
            "-ForegroundColor DarkYellow\n");
  // With closing off, the fragment must not even query the processes.
  EXPECT_EQ(buildSessionCloseScript(r).find("Get-CimInstance"), std::string::npos);
  r.close_local_sessions = true;
  const std::string on = buildSessionCloseScript(r);
  // Checks the start of the text, so the three assignments are known to come before the function
  // that reads them.
  EXPECT_TRUE(
      on.starts_with("$slConnectionType = 'File'\n$slConnectionValue = 'C:\\Shop'\n"
                     "$slForceClose = $false\nfunction Test-Scanlume1CClientProcess("))
      << on;
  r.force_close_local_sessions = true;
  EXPECT_NE(buildSessionCloseScript(r).find("$slForceClose = $true\n"), std::string::npos);
}

TEST(InstallerScripts, OuterScriptRunsItsStepsInOrder) {
  OneCInstallRequest r = request("C:\\Shop");
  r.manage_apache = true;
  const std::string outer =
      buildElevatedInstallScript("RU5D", "C:\\job\\out.log", "C:\\job\\err.log", r);
  // Listed in the order they must appear. Some texts also occur earlier, such as "} catch {"
  // inside the service fragment, so the order of the search decides which one is matched.
  const std::vector<std::string_view> steps = {
      "$slFinalExitCode = 1\n",
      "$slStdoutLog = 'C:\\job\\out.log'\n$slStderrLog = 'C:\\job\\err.log'\ntry {\n",
      "'Scanlume - установка 1С'",
      "  Write-Host ('База: ' + 'File' + ' · ' + 'C:\\Shop')\n",
      "Get-CimInstance -ClassName Win32_Service",
      "$slApacheStoppedServices.Add(",
      "'Автоматическое закрытие локальных сеансов 1С отключено.'",
      "  $slStart.Arguments = '-NoProfile -ExecutionPolicy Bypass -EncodedCommand RU5D'\n",
      "[System.IO.File]::WriteAllText($slStdoutLog, $slOutText, $utf8)",
      "} catch {\n",
      "$slFinalExitCode = 1\n} finally {\n",
      "'Не удалось восстановить Apache: '",
      "$slFinalExitCode = 98\n",
      "Start-Sleep -Seconds 5\nexit $slFinalExitCode\n",
  };
  std::size_t at = 0;
  for (std::string_view step : steps) {
    const std::size_t found = outer.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step;
    // The next search begins after the step just found, so a step that appears only too early is
    // reported as missing.
    at = found + step.size();
  }
  r.manage_apache = false;
  const std::string off = buildElevatedInstallScript("RU5D", "o", "e", r);
  // Looks for the service query and not for the word Apache, because the restore code in the last
  // fragment mentions Apache whether or not the services are managed.
  EXPECT_EQ(off.find("Win32_Service"), std::string::npos);
  EXPECT_NE(off.find("'Автоматическое управление Apache отключено.'"), std::string::npos);
}

// Every value comes back out of the chain launcher -> outer -> inner exactly as it went in.
TEST(InstallerScripts, ValuesSurviveTheDecodeChain) {
  testsupport::TempDir dir;
  // PowerShell accepts the curly and low single quotes as string delimiters too, so they need the
  // same care as the plain apostrophe. The $x and `n would be expanded if the value ever landed in
  // a double-quoted string.
  OneCInstallRequest r =
      request("C:\\Bases\\O'Neil \u2018quoted\u2019 \u201Alow\u201B \u201Cd\u201D $x `n");
  // Adds Cyrillic letters to the apostrophe, so a wrong character encoding in any layer would show
  // up.
  r.user = "Д'Артаньян";
  // Every fragment in: an ordinary request still fits the command line encoded.
  r.close_local_sessions = true;
  r.manage_apache = true;
  const ElevatedInstall install{.entryScript = "C:\\Program Data\\pkg's\\install.ps1",
                                .passwordFile = "C:\\job\\1c-password.txt",
                                .resultPath = "C:\\job\\result.json",
                                .stdoutLog = "C:\\job\\installer-stdout.log",
                                .stderrLog = "C:\\job\\installer-stderr.log",
                                .outerScriptFile = dir.path() / "outer.ps1"};
  auto arguments = launcherArguments(
      {.powershell = "powershell.exe", .clock = clock::systemClock()}, install, r);
  ASSERT_TRUE(arguments);
  // A fixed count guards the indexing below: element 3 is the option and element 4 is its text.
  ASSERT_EQ(arguments->size(), 5u);
  EXPECT_EQ((*arguments)[3], "-Command");
  auto launcher = fakepowershell::parseLauncher((*arguments)[4]);
  ASSERT_TRUE(launcher) << launcher.error().message;
  EXPECT_FALSE(launcher->exitsOnFailureOnly);
  const auto* elevated = &launcher->arguments;
  ASSERT_EQ(elevated->size(), 5u);
  EXPECT_EQ((*elevated)[3], "-EncodedCommand");
  auto outerText = fakepowershell::decodeCommand((*elevated)[4]);
  ASSERT_TRUE(outerText);
  auto outer = fakepowershell::parseOuterScript(*outerText);
  ASSERT_TRUE(outer) << outer.error().message;
  EXPECT_EQ(outer->stdoutLog, install.stdoutLog.string());
  // The session fragment carries its own copy of the value, present only because closing is
  // switched on above.
  EXPECT_EQ(outer->sessionValue, r.connection_value);
  auto inner = fakepowershell::parseInnerCommand(outer->innerCommand);
  ASSERT_TRUE(inner) << inner.error().message;
  EXPECT_EQ(inner->entryScript, install.entryScript.string());
  EXPECT_EQ(inner->parameters["ConnectionValue"], r.connection_value);
  EXPECT_EQ(inner->parameters["User"], r.user);
  EXPECT_EQ(inner->parameters["PasswordFile"], install.passwordFile.string());
  // Compared as a whole list, so an unrequested -CreateFullBackup would fail here.
  EXPECT_EQ(inner->switches, (std::vector<std::string>{"NonInteractive", "AcceptInstall"}));
  for (const std::string& argument : *arguments) {
    EXPECT_EQ(argument.find("never-in-a-script"), std::string::npos);
  }
  // The encoded argument would hide the marker from the plain search above, so the decoded text is
  // searched as well.
  EXPECT_EQ(outerText->find("never-in-a-script"), std::string::npos);
  // The script fitted on the command line, so no file may have been written for it.
  EXPECT_FALSE(fs::exists(install.outerScriptFile));
}

// At the largest values the request allows, the outer script no longer fits the command line
// encoded; it goes as a file, and both command lines stay within Windows' limit.
TEST(InstallerScripts, TheLargestRequestStillFitsTheCommandLine) {
  testsupport::TempDir dir;
  // Apostrophes are the costliest input because each one doubles when quoted. These 2048 become
  // 4096 characters, or 8192 bytes in UTF-16, which is about 10923 Base64 characters in the inner
  // command alone; the outer script holds the value twice more.
  OneCInstallRequest r = request(std::string(2048, '\''));
  r.user = std::string(256, '\'');
  r.close_local_sessions = true;
  r.manage_apache = true;
  r.create_full_backup = true;
  // Gives 3 + 250 + 1 = 254 characters before the file name, again with apostrophes that double.
  const std::string longPath = "C:\\" + std::string(250, '\'') + "\\";
  const ElevatedInstall install{.entryScript = longPath + "install.ps1",
                                .passwordFile = longPath + "1c-password.txt",
                                .resultPath = longPath + "result.json",
                                .stdoutLog = longPath + "installer-stdout.log",
                                .stderrLog = longPath + "installer-stderr.log",
                                .outerScriptFile = dir.path() / "outer.ps1"};
  const std::string program = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  const std::string inner = powershell::encodedCommand(
      buildInstallerCommand(install.entryScript, install.passwordFile, install.resultPath, r));
  const std::string outer =
      buildElevatedInstallScript(inner, install.stdoutLog, install.stderrLog, r);
  // Proves that this input really is too long when encoded; otherwise the checks of the file form
  // below would rest on nothing.
  EXPECT_GE(
      windowsCommandLineLength(
          program, {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                    buildLauncherCommand({"-NoProfile", "-ExecutionPolicy", "Bypass",
                                          "-EncodedCommand", powershell::encodedCommand(outer)})}),
      kMaxCommandLine);
  // The child the outer script starts.
  EXPECT_LT(windowsCommandLineLength(
                program, {"-NoProfile", "-ExecutionPolicy", "Bypass", "-EncodedCommand", inner}),
            kMaxCommandLine);

  auto arguments =
      launcherArguments({.powershell = program, .clock = clock::systemClock()}, install, r);
  ASSERT_TRUE(arguments);
  EXPECT_LT(windowsCommandLineLength(program, *arguments), kMaxCommandLine);
  auto launcher = fakepowershell::parseLauncher((*arguments)[4]);
  ASSERT_TRUE(launcher);
  const auto* elevated = &launcher->arguments;
  EXPECT_EQ((*elevated)[3], "-File");
  EXPECT_EQ((*elevated)[4], install.outerScriptFile.string());
  // The byte order mark matters: Windows PowerShell reads a script file without one in the
  // system's ANSI code page, which would garble the Russian messages.
  EXPECT_EQ(files::readFile(install.outerScriptFile).value_or(""), "\xEF\xBB\xBF" + outer);
}

TEST(InstallerScripts, CommandLineLengthCountsUTF16UnitsAndQuoting) {
  // The terms are the program, then each argument with its space: "b c" gives 1 + 3 + 2 for its
  // quotes, and the Cyrillic letter 1 + 1.
  EXPECT_EQ(windowsCommandLineLength("ps", {"a", "b c", "д"}), 2 + 2 + 6 + 2);
  // The inner quote costs three extra units: two for the surrounding quotes and one for its
  // escape.
  EXPECT_EQ(windowsCommandLineLength("ps", {"x\"y"}), 2 + 1 + 3 + 2 + 1);
  // Four UTF-8 bytes form one surrogate pair, which counts as two units.
  EXPECT_EQ(windowsCommandLineLength("ps", {"\xF0\x9F\x98\x80"}), 2 + 1 + 2);
}

TEST(LogTails, EndsOfTheLogsJoinedInOrder) {
  testsupport::TempDir dir;
  const fs::path err = dir.path() / "err.log", out = dir.path() / "out.log",
                 blank = dir.path() / "blank.log", big = dir.path() / "big.log";
  // The explicit length keeps the embedded zero bytes, which would otherwise end the string after
  // "e". They must be gone from the tail, leaving "err".
  ASSERT_TRUE(files::writeFileAtomic(err, std::string("e\0r\0r\0\n", 7), 0600));
  ASSERT_TRUE(files::writeFileAtomic(out, " output \r\n", 0600));
  ASSERT_TRUE(files::writeFileAtomic(blank, std::string(" \0\n", 3), 0600));
  // With 10000 bytes in the file, only the last 6000 may remain, so all the a's are cut and an
  // ellipsis marks the cut.
  ASSERT_TRUE(files::writeFileAtomic(big, std::string(4000, 'a') + std::string(6000, 'b'), 0600));
  // A missing log and a blank one add neither text nor a separator, and the rest keep the order of
  // the arguments.
  EXPECT_EQ(readLogTails({err, dir.path() / "missing.log", blank, out}), "err | output");
  EXPECT_EQ(readLogTails({big}), "…" + std::string(6000, 'b'));
  EXPECT_EQ(readLogTails({blank}), "");
}

}  // namespace
}  // namespace scanlume::manager::onec
