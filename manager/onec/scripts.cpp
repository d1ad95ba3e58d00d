/*
 * Builds, as plain text, the nested PowerShell commands that carry out an install; nothing is run
 * here. The installer command is encoded by the caller and embedded in the elevated script, which
 * in turn is started by the launcher command. The elevated script is joined from fragments that
 * share $sl variables: its opening lines create the log paths, the service lists and the exit code
 * that later fragments read. It also opens the try block that only kChildRun closes, so the pieces
 * must be joined in this order.
 */
#include "manager/onec/scripts.h"

#include <algorithm>

#include "internal/text/replace.h"
#include "manager/powershell/powershell.h"

namespace scanlume::manager::onec {

namespace fs = std::filesystem;

namespace {

// The literal doubles an apostrophe, so a folder named O'Neil is written as O''Neil and cannot end
// the string early.
std::string quotedPath(const fs::path& path) {
  return powershell::quoted(path.string());
}

// A running service qualifies when its name, display name or executable path contains apache or
// httpd, in any letter case. Its name joins $slApacheStoppedServices right after Stop and before
// the wait, so a service that takes longer than 45 seconds to stop is still started again by the
// finally block in kChildRun. A failure throws, which skips the install and goes to the outer
// catch. The list must exist before this fragment runs.
constexpr std::string_view kApacheScript =
    R"ps(Write-Host 'Проверка служб Apache / httpd...' -ForegroundColor Cyan
$slApacheCandidates = @(Get-CimInstance -ClassName Win32_Service -ErrorAction SilentlyContinue | Where-Object { $_.State -eq 'Running' -and ($_.Name -match 'apache|httpd' -or $_.DisplayName -match 'apache|httpd' -or $_.PathName -match 'apache|httpd') })
if ($slApacheCandidates.Count -eq 0) {
  Write-Host 'Запущенные службы Apache не найдены.' -ForegroundColor Green
} else {
  Write-Host ('Найдено запущенных служб Apache: ' + $slApacheCandidates.Count) -ForegroundColor Yellow
  Write-Host 'На время установки веб-публикации этой службы будут недоступны.' -ForegroundColor Yellow
  foreach ($slService in $slApacheCandidates) {
    Write-Host ('  Останавливаю ' + $slService.Name + ' · ' + $slService.DisplayName)
    try {
      $slController = Get-Service -Name $slService.Name
      $slController.Stop()
      $slApacheStoppedServices.Add([string]$slService.Name)
      $slController.WaitForStatus('Stopped', [TimeSpan]::FromSeconds(45))
      Write-Host ('  Служба остановлена: ' + $slService.Name) -ForegroundColor Green
    } catch {
      throw ('Не удалось остановить службу Apache ' + $slService.Name + ': ' + $_.Exception.Message)
    }
  }
  Start-Sleep -Seconds 2
}
)ps";

// Stops nothing, so the list of stopped services stays empty and the finally block has nothing to
// start again.
constexpr std::string_view kApacheOff =
    "Write-Host 'Автоматическое управление Apache отключено.' -ForegroundColor DarkYellow\n";

constexpr std::string_view kSessionsOff =
    "Write-Host 'Автоматическое закрытие локальных сеансов 1С отключено.' -ForegroundColor "
    "DarkYellow\n";

// Reads $slConnectionType, $slConnectionValue and $slForceClose, which buildSessionCloseScript
// must set first. A process matches when it has a listed image name and its lower-cased command
// line contains both the connection value and the switch for its type: for a File base at C:\Shop,
// "c:\shop" and "/f". An empty value or unreadable command line matches nothing. Windows are asked
// to close, then the processes are polled every 500 ms for up to 15 seconds. Killing needs
// $slForceClose, and any process still left throws, so the install does not start.
constexpr std::string_view kSessionClosing =
    R"ps(function Test-Scanlume1CClientProcess($slProcess) {
  $slImage = ([string]$slProcess.Name).ToLowerInvariant()
  if (@('1cv8.exe', '1cv8c.exe', '1cv8s.exe', '1cv8t.exe') -notcontains $slImage) { return $false }
  $slCommandLine = [string]$slProcess.CommandLine
  if ([string]::IsNullOrWhiteSpace($slCommandLine)) { return $false }
  $slLower = $slCommandLine.ToLowerInvariant()
  $slValue = $slConnectionValue.Trim().ToLowerInvariant()
  if ([string]::IsNullOrWhiteSpace($slValue) -or -not $slLower.Contains($slValue)) { return $false }
  switch ($slConnectionType) {
    'File' { return $slLower.Contains('/f') }
    'Server' { return $slLower.Contains('/s') }
    'IBName' { return $slLower.Contains('/ibname') }
  }
  return $false
}
Write-Host 'Проверка локальных клиентских сеансов 1С...' -ForegroundColor Cyan
$slSessions = @(Get-CimInstance -ClassName Win32_Process -ErrorAction SilentlyContinue | Where-Object { Test-Scanlume1CClientProcess $_ })
if ($slSessions.Count -eq 0) {
  Write-Host 'Подходящие локальные сеансы 1С не найдены.' -ForegroundColor Green
} else {
  Write-Host ('Найдено локальных сеансов 1С: ' + $slSessions.Count) -ForegroundColor Yellow
  foreach ($slSession in $slSessions) { Write-Host ('  PID ' + $slSession.ProcessId + ' · ' + $slSession.Name) -ForegroundColor Yellow }
  Write-Host 'Отправляю штатный запрос на закрытие окон 1С...' -ForegroundColor Cyan
  foreach ($slSession in $slSessions) {
    try {
      $slRunning = Get-Process -Id $slSession.ProcessId -ErrorAction Stop
      if ($slRunning.MainWindowHandle -ne [IntPtr]::Zero) { [void]$slRunning.CloseMainWindow() }
    } catch {}
  }
  $slIds = @($slSessions | ForEach-Object { [int]$_.ProcessId })
  $slDeadline = (Get-Date).AddSeconds(15)
  $slRemaining = @($slIds | Where-Object { Get-Process -Id $_ -ErrorAction SilentlyContinue })
  while ($slRemaining.Count -gt 0 -and (Get-Date) -lt $slDeadline) {
    Start-Sleep -Milliseconds 500
    $slRemaining = @($slIds | Where-Object { Get-Process -Id $_ -ErrorAction SilentlyContinue })
  }
  if ($slRemaining.Count -gt 0 -and $slForceClose) {
    Write-Host ('Штатно не закрылись процессов: ' + $slRemaining.Count + '. Выполняю подтверждённое принудительное завершение.') -ForegroundColor Red
    foreach ($slId in $slRemaining) { try { Stop-Process -Id $slId -Force -ErrorAction Stop } catch {} }
    Start-Sleep -Seconds 2
    $slRemaining = @($slIds | Where-Object { Get-Process -Id $_ -ErrorAction SilentlyContinue })
  }
  if ($slRemaining.Count -gt 0) {
    throw ('Не удалось закрыть локальные сеансы 1С: ' + (($slRemaining | ForEach-Object { 'PID ' + $_ }) -join ', ') + '. Закройте их вручную или разрешите принудительное завершение в Manager.')
  }
  Write-Host 'Локальные сеансы 1С закрыты.' -ForegroundColor Green
}
)ps";

// The rest of the outer script from the child's start: its run, the logs, the catch that
// records a failure, the restore of stopped services and the final message and exit code.
constexpr std::string_view kChildRun = R"ps(  Write-Host ''
  Write-Host 'Запуск установщика. Операция может занять несколько минут...' -ForegroundColor Cyan
  $slStart = New-Object System.Diagnostics.ProcessStartInfo
  $slStart.FileName = Join-Path $env:SystemRoot 'System32\WindowsPowerShell\v1.0\powershell.exe'
  $slStart.Arguments = @ARGUMENTS@
  $slStart.UseShellExecute = $false
  $slStart.CreateNoWindow = $true
  $slStart.RedirectStandardOutput = $true
  $slStart.RedirectStandardError = $true
  $slChild = New-Object System.Diagnostics.Process
  $slChild.StartInfo = $slStart
  if (-not $slChild.Start()) { throw 'Не удалось запустить дочерний PowerShell' }
  $slOutTask = $slChild.StandardOutput.ReadToEndAsync()
  $slErrTask = $slChild.StandardError.ReadToEndAsync()
  $slStartedAt = Get-Date
  $slLastNotice = $slStartedAt
  while (-not $slChild.HasExited) {
    Start-Sleep -Milliseconds 500
    $slNow = Get-Date
    if (($slNow - $slLastNotice).TotalSeconds -ge 15) {
      Write-Host ('Установка выполняется... прошло ' + [int][math]::Floor(($slNow - $slStartedAt).TotalSeconds) + ' сек.') -ForegroundColor DarkCyan
      $slLastNotice = $slNow
    }
  }
  $slChild.WaitForExit()
  $slFinalExitCode = $slChild.ExitCode
  $slOutText = [string]$slOutTask.Result
  $slErrText = [string]$slErrTask.Result
  [System.IO.File]::WriteAllText($slStdoutLog, $slOutText, $utf8)
  [System.IO.File]::WriteAllText($slStderrLog, $slErrText, $utf8)
  if (-not [string]::IsNullOrWhiteSpace($slOutText)) { Write-Host $slOutText }
  if (-not [string]::IsNullOrWhiteSpace($slErrText)) { Write-Host $slErrText -ForegroundColor Red }
} catch {
  $slMessage = ($_ | Out-String).Trim()
  $slExisting = ''
  if (Test-Path -LiteralPath $slStderrLog) { $slExisting = [System.IO.File]::ReadAllText($slStderrLog, $utf8) }
  [System.IO.File]::WriteAllText($slStderrLog, ($slExisting + "`r`n" + $slMessage).Trim(), $utf8)
  Write-Host ('ОШИБКА: ' + $slMessage) -ForegroundColor Red
  $slFinalExitCode = 1
} finally {
  if ($slApacheStoppedServices.Count -gt 0) {
    Write-Host 'Восстановление служб Apache...' -ForegroundColor Cyan
    foreach ($slName in $slApacheStoppedServices) {
      try {
        $slController = Get-Service -Name $slName
        $slController.Start()
        $slController.WaitForStatus('Running', [TimeSpan]::FromSeconds(45))
        Write-Host ('  Служба запущена: ' + $slName) -ForegroundColor Green
      } catch {
        $slApacheRestartErrors.Add($slName + ': ' + $_.Exception.Message)
        Write-Host ('  ОШИБКА запуска ' + $slName + ': ' + $_.Exception.Message) -ForegroundColor Red
      }
    }
  }
  if ($slApacheRestartErrors.Count -gt 0) {
    $slRestoreMessage = 'Не удалось восстановить Apache: ' + ($slApacheRestartErrors -join '; ')
    $slOld = ''
    if (Test-Path -LiteralPath $slStderrLog) { $slOld = [System.IO.File]::ReadAllText($slStderrLog, $utf8) }
    [System.IO.File]::WriteAllText($slStderrLog, ($slOld + "`r`n" + $slRestoreMessage).Trim(), $utf8)
    $slFinalExitCode = 98
  }
}
if ($slFinalExitCode -eq 0) {
  Write-Host 'Установка завершена. Результат передан в Manager.' -ForegroundColor Green
} else {
  Write-Host ('Установка завершилась ошибкой. Код: ' + $slFinalExitCode + '. Подробность показана в Manager и журнале.') -ForegroundColor Red
}
Start-Sleep -Seconds 5
exit $slFinalExitCode
)ps";

// Indents every line of a fragment by two spaces, to sit inside the outer script's try block.
std::string indented(std::string_view fragment) {
  // Empty lines get no spaces, and a last line without a newline gains one: "a\n\nb" becomes "
  // a\n\n  b\n".
  std::string out;
  while (!fragment.empty()) {
    const std::size_t end = fragment.find('\n');
    const std::string_view line = fragment.substr(0, end);
    if (!line.empty()) out += "  ";
    out += line;
    out += '\n';
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end on an unterminated last line.
    if (end == std::string_view::npos) break;
    fragment.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

std::string buildInstallerCommand(const fs::path& entryScript, const fs::path& passwordFile,
                                  const fs::path& resultPath, const OneCInstallRequest& request) {
  // The call operator & is needed because a quoted path alone is just a string that PowerShell
  // would print. The Stop preference turns cmdlet errors into terminating ones.
  std::string command = "$ErrorActionPreference='Stop'; & " + quotedPath(entryScript);
  command += " -NonInteractive -AcceptInstall";
  command += " -ConnectionType " + powershell::quoted(request.connection_type);
  command += " -ConnectionValue " + powershell::quoted(request.connection_value);
  command += " -User " + powershell::quoted(request.user);
  command += " -PasswordFile " + quotedPath(passwordFile);
  command += " -ResultJson " + quotedPath(resultPath);
  // A switch parameter is turned on by its presence, so nothing is added when no backup is wanted.
  if (request.create_full_backup) command += " -CreateFullBackup";
  // $LASTEXITCODE is null when nothing has set an exit code; that counts as success, and any other
  // value is passed on to the outer script.
  command += "; if ($null -eq $LASTEXITCODE) { exit 0 } else { exit [int]$LASTEXITCODE }";
  return command;
}

std::string buildSessionCloseScript(const OneCInstallRequest& request) {
  if (!request.close_local_sessions) return std::string(kSessionsOff);
  // These assignments go before kSessionClosing because its code uses the variables as soon as it
  // runs.
  std::string script = "$slConnectionType = " + powershell::quoted(request.connection_type) + "\n";
  script += "$slConnectionValue = " + powershell::quoted(request.connection_value) + "\n";
  script += "$slForceClose = ";
  // Written as bare booleans: as a quoted string, even 'false' would be true in the fragment's
  // -and test.
  script += request.force_close_local_sessions ? "$true\n" : "$false\n";
  script += kSessionClosing;
  return script;
}

std::string buildElevatedInstallScript(const std::string& encodedInnerCommand,
                                       const fs::path& stdoutLog, const fs::path& stderrLog,
                                       const OneCInstallRequest& request) {
  std::string script = "$ErrorActionPreference = 'Stop'\n";
  // The $false argument means no byte order mark, so the logs written with this encoding start
  // directly with their text.
  script += "$utf8 = New-Object System.Text.UTF8Encoding($false)\n";
  // Starts as failure and takes the child's code only once the child has ended, so an early stop
  // cannot look like success.
  script += "$slFinalExitCode = 1\n";
  // Both lists are created outside the try block because the finally block reads their counts even
  // when the very first step inside fails.
  script += "$slApacheStoppedServices = New-Object System.Collections.Generic.List[string]\n";
  script += "$slApacheRestartErrors = New-Object System.Collections.Generic.List[string]\n";
  script += "$slStdoutLog = " + quotedPath(stdoutLog) + "\n";
  script += "$slStderrLog = " + quotedPath(stderrLog) + "\n";
  script += "try {\n";
  // Has its own try so that a host that refuses a window title does not abort the install through
  // the Stop preference.
  script += "  try { $Host.UI.RawUI.WindowTitle = 'Scanlume - установка 1С' } catch {}\n";
  script += "  Clear-Host\n";
  script +=
      "  Write-Host 'Scanlume — автоматическая установка доработки 1С' -ForegroundColor Cyan\n";
  script +=
      "  Write-Host 'Не закрывайте это окно до сообщения о завершении.' -ForegroundColor Yellow\n";
  script +=
      "  Write-Host 'Если 1С откроет диалог, прочитайте его и выполните требуемое действие.' "
      "-ForegroundColor Yellow\n";
  // The values are single-quoted literals joined with +, so a $ or backtick in a base path is
  // shown as it is and not expanded.
  script += "  Write-Host ('База: ' + " + powershell::quoted(request.connection_type) +
            " + ' · ' + " + powershell::quoted(request.connection_value) + ")\n";
  script += "  Write-Host ('Журнал: ' + $slStdoutLog) -ForegroundColor DarkGray\n";
  script += "  Write-Host ''\n";
  // Services are stopped before sessions are closed. If a session then refuses to close, the throw
  // still passes through the finally block, which starts those services again.
  script += indented(request.manage_apache ? kApacheScript : kApacheOff);
  script += indented(buildSessionCloseScript(request));
  // The whole argument string becomes one quoted literal, and Base64 holds no spaces or quotes
  // that the child's command line would need escaped. In this last fragment both output streams
  // are read asynchronously, so the child cannot block on a full pipe while the loop waits for it.
  // A service that fails to start again sets the code to 98, replacing the child's code even when
  // that was 0.
  script +=
      text::replaceAll(std::string(kChildRun), "@ARGUMENTS@",
                       powershell::quoted("-NoProfile -ExecutionPolicy Bypass -EncodedCommand " +
                                          encodedInnerCommand));
  return script;
}

std::string buildLauncherCommand(const std::vector<std::string>& elevatedArguments) {
  // Relies on startElevated storing the started process in $p. Without the exit, the elevated
  // script's code would be lost at this level.
  return powershell::startElevated(elevatedArguments) + "; exit $p.ExitCode";
}

// Adds the program and each argument, with one separating space per argument. For "ps" and "b c"
// that is 2 + 1 + 3 + 2 = 8, the last 2 being the quotes the space makes necessary.
std::size_t windowsCommandLineLength(const std::string& program,
                                     const std::vector<std::string>& arguments) {
  std::size_t length = 0;
  const auto add = [&length](const std::string& part) {
    // Two bytes make one UTF-16 unit, so a Cyrillic letter counts as one although it takes two
    // bytes in UTF-8, and a character outside the basic plane counts as two.
    length += powershell::utf16LEBytes(part).size() / 2;
    // An empty argument needs quotes as well, or it would vanish from the command line.
    if (part.empty() || part.find_first_of(" \t\"") != std::string::npos) length += 2;
    // A double quote inside gains an escape.
    length += static_cast<std::size_t>(std::count(part.begin(), part.end(), '"'));
  };
  add(program);
  for (const std::string& argument : arguments) {
    ++length;
    add(argument);
  }
  return length;
}

}  // namespace scanlume::manager::onec
