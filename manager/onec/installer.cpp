/*
 * Carries a 1C install from the request to its recorded result. start() validates the request,
 * consults the catalog and takes the single slot, then hands a registry task to runJob(), which
 * calls install(). There each step feeds the next: catalog entry, downloaded archive, unpacked
 * package with its contract, elevated run, result.json. A returned error ends the chain, but a
 * launcher failure that left a result.json is passed along to be judged with it. The slot's id is
 * shared between callers and the task, so it is touched under slotMutex_.
 */
#include "internal/sync/mutex.h"
#include "manager/onec/installer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "internal/clock/unix_time.h"
#include "internal/deliverybinding/views.h"
#include "internal/errors/system_error.h"
#include "internal/files/files.h"
#include "internal/httpserver/download_address.h"
#include "internal/json/json.h"
#include "internal/platform/file_access.h"
#include "internal/sys/fd.h"
#include "internal/text/text.h"
#include "internal/url/form.h"
#include "manager/components/component.h"
#include "manager/components/verified_download.h"
#include "manager/onec/contract.h"
#include "manager/onec/elevated.h"
#include "manager/onec/installer_result.h"
#include "manager/onec/slug.h"
#include "manager/onec/unpack.h"
#include "manager/shell/core/restart_wait.h"

namespace scanlume::manager::onec {

namespace fs = std::filesystem;

namespace {

// The job's folder holds the password file during the run, so nobody but the owner may enter it.
constexpr mode_t kPrivateFolder = 0700;

// Refuses a package whose catalog or file would travel over plain http across the internet.
Result<void> checkPackageSource(const fs::path& folder, const ExtensionPackage& entry) {
  const std::string catalog = deliverybinding::catalogAddress(folder);
  std::string file(text::trim(entry.download_url));
  if (file.starts_with('/')) {
    // A path such as /files/pkg.zip takes the scheme and host of the catalog, so it is judged by
    // the same transport as the catalog itself.
    auto url = boost::urls::parse_uri(catalog);
    file = url ? std::string(url->scheme()) + "://" + std::string(url->encoded_authority()) + file
               : "";
  }
  // The catalog has to pass as well as the file, because the digest and size that the archive is
  // checked against come from the catalog.
  for (const std::string& address : {catalog, file}) {
    if (!httpserver::isTrustedDownloadAddress(address)) {
      return fail("установочный архив 1С должен загружаться по HTTPS или из локальной сети",
                  ErrorKind::forbidden);
    }
  }
  return {};
}

// The password in a file of its own: created exclusively, readable by this user alone.
Result<void> writePrivateFile(const fs::path& path, const std::string& password) {
  // O_EXCL makes an existing file an error instead of reusing it with its old permissions, and
  // O_NOFOLLOW refuses a symbolic link at this path. The mode is set at creation, so there is no
  // moment when others could open the file.
  sys::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return fail(systemError("open", path));
  // write() may take fewer bytes than asked, so each turn continues after the bytes already
  // written. An empty password skips the loop and leaves an empty file.
  for (std::size_t written = 0; written < password.size();) {
    const ssize_t n = ::write(file.get(), password.data() + written, password.size() - written);
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same range is tried again.
      if (errno == EINTR) continue;
      return fail(systemError("write", path));
    }
    written += static_cast<std::size_t>(n);
  }
  // release() gives the descriptor up first, so the destructor of Fd does not close it a second
  // time. The result is checked because a delayed write error can surface at close.
  if (::close(file.release()) != 0) return fail(systemError("close", path));
  return {};
}

// Builds the path and query that ask the core for the package. For ut11 with no mode in the
// catalog entry and no module in the request, the query is configuration=ut11&connection_mode=ws.
// The mode comes from the entry, while configuration and module come from the request.
std::string downloadQuery(const ExtensionPackage& entry, const OneCInstallRequest& request) {
  std::string mode(text::trim(entry.connection_mode));
  if (mode.empty()) mode = "ws";
  std::string query =
      "/api/extensions/download?configuration=" + url::queryEscape(request.configuration) +
      "&connection_mode=" + url::queryEscape(mode);
  if (!request.module.empty()) query += "&module=" + url::queryEscape(request.module);
  return query;
}

fs::path packageFolder(const fs::path& installer, const ExtensionPackage& entry,
                       const OneCInstallRequest& request) {
  // A version that slugs to nothing would put the package in the configuration's own folder,
  // whose swap would then remove every other version: the digest names it instead.
  std::string version = slugName(entry.version);
  // "версия", for example, slugs to nothing, and the folder is then named by the first 12
  // characters of the SHA-256.
  if (version.empty()) version = slugName(std::string_view(entry.sha256).substr(0, 12));
  // A request without a module goes under "common", which gives packages/common/ut11/1.2.3 for
  // version 1.2.3 of ut11.
  return installer / "packages" / (request.module.empty() ? "common" : request.module) /
         request.configuration / version;
}

// The package archive of one job, fetched from the core and checked against the catalog.
struct FetchedPackage {
  fs::path work;  // the job's own folder
  fs::path archive;
};

// The unpacked package whose contract holds, and the script the contract names.
struct CheckedPackage {
  InstallerContract contract;
  fs::path script;
};

// The archive fetched into the job's folder, its digest and size checked on the way; a stop
// request ends the transfer.
Result<FetchedPackage> fetchPackage(const InstallerContext& context, Job& job,
                                    const ExtensionPackage& entry,
                                    const OneCInstallRequest& request, std::stop_token stop) {
  const std::string fileName = entry.packageFileName().value_or("");
  const std::string_view version = text::trim(entry.version);
  context.jobs.log(job, "Найден установщик: " + fileName + " · " +
                            (version.empty() ? std::string("без версии") : std::string(version)));

  // The job id names the folder, so the logs and result of one install do not mix with those of
  // another.
  const fs::path work = context.folder / "1c-installer" / "jobs" / job.id();
  if (auto made = files::ensureDir(work, kPrivateFolder); !made) {
    return fail(made.error().wrap("не удалось создать рабочий каталог"));
  }
  // Checked before the transfer, so the core is not even asked for a package whose source is
  // refused.
  if (auto source = checkPackageSource(context.folder, entry); !source) {
    return fail(source.error());
  }
  context.jobs.log(job, "Скачивание установочного архива");
  const fs::path archive = work / fileName;
  // The core's address gets the core token; the package is kept to this user alone.
  const DownloadContext download{context.core.client(), context.core, context.clock, 0600,
                                 std::move(stop)};
  // The transfer goes through the core, not straight to download_url. The digest and size of the
  // catalog entry are what the received bytes have to match.
  if (auto downloaded =
          downloadVerifiedFile(download, context.core.baseURL() + downloadQuery(entry, request),
                               archive, text::trim(entry.sha256), entry.size);
      !downloaded) {
    return fail(downloaded.error().wrap("проверка загруженного архива"));
  }
  std::error_code error;
  // The size is read back from the disk, so an empty archive or one above kMaxComponentBytes stops
  // here even if it has the size the catalog promised.
  const std::uintmax_t archiveSize = fs::file_size(archive, error);
  if (error || archiveSize == 0 || archiveSize > static_cast<std::uintmax_t>(kMaxComponentBytes)) {
    return fail("загруженный архив имеет недопустимый размер", ErrorKind::tooLarge);
  }
  context.jobs.log(job, "SHA-256 и размер архива подтверждены");
  return FetchedPackage{.work = work, .archive = archive};
}

// The archive unpacked into the package's folder, and its one contract read and checked.
Result<CheckedPackage> unpackAndCheck(const InstallerContext& context, Job& job,
                                      const fs::path& archive, const ExtensionPackage& entry,
                                      const OneCInstallRequest& request) {
  // This folder depends on module, configuration and version, not on the job: installing the same
  // version again unpacks to the same place. An archive refused for a dangerous path must leave
  // the package already there untouched.
  const fs::path package = packageFolder(context.folder / "1c-installer", entry, request);
  if (auto unpacked = extractZipSafely(archive, package); !unpacked) {
    return fail(unpacked.error().wrap("безопасная распаковка"));
  }
  auto contractPath = findSingleFile(package, kContractFileName);
  if (!contractPath) return std::unexpected(contractPath.error());
  auto contract = readInstallerContract(*contractPath);
  if (!contract) return std::unexpected(contract.error());
  // The path to run is the one the validation returns, so the script that gets started is the one
  // that was checked against the package folder.
  auto script = validateInstallerContract(package, *contractPath, *contract);
  if (!script) return std::unexpected(script.error());
  context.jobs.log(job, "Контракт установщика подтверждён: " + contract->installer_release);
  // The required platform is just shown to the user here; it is not compared with what is
  // installed.
  if (!text::trim(contract->required_platform).empty()) {
    context.jobs.log(job, "Требуемая платформа 1С: " + contract->required_platform);
  }
  return CheckedPackage{.contract = std::move(*contract), .script = std::move(*script)};
}

// The installer's result.json, shown as the job's result; fails where the install did.
Result<void> readResult(const InstallerContext& context, Job& job, const fs::path& resultPath,
                        const std::optional<Error>& launcherError,
                        const InstallerContract& contract, const ExtensionPackage& entry) {
  JobRegistry& jobs = context.jobs;
  // A missing file is an error even after a launcher that ended well, since the script's own
  // report decides whether the install succeeded.
  auto resultText = files::readFile(resultPath);
  if (!resultText) return fail(resultText.error().wrap("установщик не создал result.json"));
  auto resultValue = json::parse(*resultText);
  if (!resultValue) return fail(resultValue.error().wrap("не удалось прочитать result.json"));
  auto result = json::decode<InstallerResult>(*resultValue);
  if (!result) return fail(result.error().wrap("не удалось прочитать result.json"));
  // Stored before the outcome is judged, so a failed install still shows its stage and report
  // path. It replaces the launcher paths that runElevated() had put into the result.
  jobs.replaceResult(job, installerResultView(*result, contract.installer_release, entry.version));
  if (auto outcome = checkInstallerResult(launcherError, *result); !outcome) return outcome;

  jobs.log(job, "Интеграция 1С установлена");
  if (!result->backup_directory.empty()) jobs.log(job, "Backup: " + result->backup_directory);
  if (!result->report_path.empty()) jobs.log(job, "Отчёт: " + result->report_path);
  // The install still counts as successful; the line asks the user for a check that has to be done
  // by hand.
  if (result->api_test_required) {
    jobs.log(job, "Требуется физическая проверка HTTP API и синхронизации");
  }
  return {};
}

}  // namespace

// The task's lambda holds `this`, so it has to be joined before the members are destroyed. The
// stop covers the whole task set of the registry, not just this installer's job.
OneCInstaller::~OneCInstaller() {
  context_.jobs.tasks().stopAndJoin();
}

bool OneCInstaller::running() {
  sync::Lock lock(slotMutex_);
  return !runningJob_.empty();
}

Result<std::vector<ExtensionPackage>> OneCInstaller::listExtensions(std::stop_token stop) {
  auto reply = RestartWait(context_.clock)
                   .core(context_.core, "GET", "/api/extensions", nullptr, std::move(stop));
  if (!reply) return std::unexpected(reply.error());
  const json::Value* entries = reply->isObject() ? reply->find("extensions") : nullptr;
  // A reply without the list, or with null in its place, is an empty catalog and not an error;
  // choosePackage() then finds nothing to select.
  if (!entries || entries->isNull()) return std::vector<ExtensionPackage>{};
  return json::decode<std::vector<ExtensionPackage>>(*entries);
}

Result<ExtensionPackage> OneCInstaller::choosePackage(const OneCInstallRequest& request,
                                                     std::stop_token stop) {
  // Without a configuration the choice fails before the catalog is asked.
  if (slugName(request.configuration).empty()) {
    // Called with no entries just for the selection's own error text.
    return selectExtensionPackage({}, request.configuration, request.module);
  }
  auto catalog = listExtensions(std::move(stop));
  if (!catalog) {
    return fail(catalog.error().wrap("каталог файлов 1С недоступен"));
  }
  return selectExtensionPackage(*catalog, request.configuration, request.module);
}

Result<std::string> OneCInstaller::start(OneCInstallRequest request, std::string& runningJob) {
  // The message is kept but the kind is set anew, so that callers can tell a bad request
  // (invalidInput) from a catalog problem or a missing package (conflict).
  if (auto valid = validateOneCInstallRequest(request); !valid) {
    return fail(valid.error().message, ErrorKind::invalidInput);
  }
  // The choice serves as an early answer and its result is dropped; install() chooses again inside
  // the task. The slot is not held during this call, so two requests may pass it side by side.
  if (auto chosen = choosePackage(request); !chosen) {
    return fail(chosen.error().message, ErrorKind::conflict);
  }
  std::string id;
  {
    // The test and the taking of the slot share one lock. Of two requests that got this far
    // together, one gets the job and the other gets that job's id in `runningJob`.
    sync::Lock lock(slotMutex_);
    if (!runningJob_.empty()) {
      runningJob = runningJob_;
      return fail("установка 1С уже выполняется", ErrorKind::conflict);
    }
    const auto nanos = clock::unixNanos(context_.clock);
    // The id also names the job's folder, so two installs must not share one.
    id = fmt::format("1c-install-{}", nanos);
    runningJob_ = id;
  }
  // The first line goes to the page only, not to the event log.
  auto job = context_.jobs.add(id, context_.jobs.stamped("Запуск автоматической установки 1С"));
  // The request is moved into the task together with its password, and the lambda is mutable so
  // that it can be moved on to runJob(). The shared pointer keeps the job alive after start()
  // returns.
  auto started = context_.jobs.tasks().run(
      [this, job, request = std::move(request)](std::stop_token stop) mutable {
        runJob(job, std::move(request), std::move(stop));
      });
  // No task means that runJob() will not free the slot, so the job is ended and the slot cleared
  // here. Without this, later installs would be refused as already running.
  if (!started) {
    context_.jobs.fail(*job, started.error().message);
    sync::Lock lock(slotMutex_);
    runningJob_.clear();
    return std::unexpected(started.error());
  }
  return id;
}

// Runs as the registry's task and closes the job in a fixed order. The slot is freed before the
// job is marked as ended, so whoever sees the job done can start the next install at once.
void OneCInstaller::runJob(std::shared_ptr<Job> job, OneCInstallRequest request,
                           std::stop_token stop) {
  auto installed = install(*job, request, stop);
  {
    sync::Lock lock(slotMutex_);
    // Clears the slot only while it names this job, so the id of another job would stay.
    if (runningJob_ == job->id()) runningJob_.clear();
  }
  // runElevated() wipes the password once its file is written; this call covers jobs that ended
  // earlier, for example at the download.
  wipe(request.password);
  // A stop makes the running step return an error too, so it is tested before the ordinary
  // failure. An install that finished in spite of a stop request still counts as done.
  if (!installed && stop.stop_requested()) return context_.jobs.stopped(*job);
  if (!installed) {
    context_.jobs.log(*job, "ОШИБКА: " + installed.error().message);
    context_.jobs.fail(*job, installed.error().message);
  } else {
    context_.jobs.done(*job);
  }
}

Result<void> OneCInstaller::install(Job& job, OneCInstallRequest& request, std::stop_token stop) {
  auto chosen = choosePackage(request, stop);
  if (!chosen) return std::unexpected(chosen.error());
  auto fetched = fetchPackage(context_, job, *chosen, request, stop);
  if (!fetched) return fail(fetched.error());
  auto checked = unpackAndCheck(context_, job, fetched->archive, *chosen, request);
  if (!checked) return fail(checked.error());
  const fs::path& work = fetched->work;
  // The files of this run lie in the job's folder, while the script itself stays in the package
  // folder.
  const ElevatedInstall elevated{.entryScript = checked->script,
                                 .passwordFile = work / "1c-password.txt",
                                 .resultPath = work / "result.json",
                                 .stdoutLog = work / "installer-stdout.log",
                                 .stderrLog = work / "installer-stderr.log",
                                 .outerScriptFile = work / "installer-elevated.ps1"};
  std::optional<Error> launcherError;
  // Success here can still come with a launcher error: launcherError is then set, and readResult()
  // weighs it against the script's status.
  if (auto ran = runElevated(job, elevated, request, launcherError, stop); !ran) return ran;
  return readResult(context_, job, elevated.resultPath, launcherError, checked->contract, *chosen);
}

Result<void> OneCInstaller::runElevated(Job& job, const ElevatedInstall& elevated,
                                        OneCInstallRequest& request,
                                        std::optional<Error>& launcherError, std::stop_token stop) {
  JobRegistry& jobs = context_.jobs;
  // A stopped job writes no password file: nothing would be left to remove it.
  if (stop.stop_requested()) return managerEnding();
  // A failed write can leave part of the password on disk, and the removal guard below does not
  // exist yet, so this branch deletes the file itself.
  if (auto written = writePrivateFile(elevated.passwordFile, request.password); !written) {
    std::error_code ignored;
    fs::remove(elevated.passwordFile, ignored);
    return fail(written.error().wrap("не удалось создать временный файл пароля"));
  }
  // Deletes the password file on every way out of the launch, a stop's too.
  struct PasswordFileRemoval {
    // Held by reference, so the guard must not outlive `elevated`, which belongs to the caller.
    const fs::path& path;
    ~PasswordFileRemoval() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } const removal{elevated.passwordFile};
  // The script gets the password from the file, so the copy in memory can go before the wait for
  // the user, which may be long.
  wipe(request.password);
  // Has to succeed before anything is launched. On failure the guard removes the file as the
  // method returns.
  if (auto restricted = platform::restrictToCurrentUser(elevated.passwordFile); !restricted) {
    return fail(restricted.error().wrap("не удалось ограничить ACL файла пароля"));
  }
  std::error_code error;
  // An old result.json at this path would be taken for the outcome of this run, and old logs would
  // end up in its error text.
  for (const fs::path& stale : {elevated.resultPath, elevated.stdoutLog, elevated.stderrLog}) {
    fs::remove(stale, error);
  }
  // Set before the launch, so the logs can be opened while the script is still running, and they
  // remain available when no result.json appears.
  jobs.setResult(job, "logs_directory", elevated.resultPath.parent_path().string());
  jobs.setResult(job, "launcher_stdout_path", elevated.stdoutLog.string());
  jobs.setResult(job, "launcher_stderr_path", elevated.stderrLog.string());
  // The force flag changes the wording only together with close_local_sessions; alone it adds no
  // line.
  if (request.close_local_sessions) {
    jobs.log(job, request.force_close_local_sessions
                      ? "Перед установкой будут закрыты подходящие локальные сеансы 1С; "
                        "оставшиеся процессы будут завершены принудительно"
                      : "Перед установкой Manager попытается штатно закрыть подходящие локальные "
                        "сеансы 1С");
  }
  jobs.log(job, "Запрос прав администратора Windows");

  auto ran =
      runElevatedInstall({.powershell = context_.powershell, .clock = context_.clock, .stop = stop},
                         elevated, request);
  if (ran) return {};
  launcherError = ran.error();
  // A launcher that failed after the installer wrote its result leaves the result to decide.
  if (fs::symlink_status(elevated.resultPath, error).type() == fs::file_type::not_found || error) {
    const std::string tails = readLogTails({elevated.stderrLog, elevated.stdoutLog});
    if (tails.empty()) return fail(*launcherError);
    jobs.log(job, "Подробность PowerShell: " + tails);
    // The kind of the launcher's error is kept, and only its message grows by the log tails.
    return fail(launcherError->message + "; PowerShell: " + tails, launcherError->kind);
  }
  jobs.detail(&job,
              "PowerShell завершился с ошибкой, но result.json создан: " + launcherError->message);
  // The failure is not dropped: launcherError stays set, and checkInstallerResult() turns even a
  // reported success into an error because of it.
  return {};
}

}  // namespace scanlume::manager::onec
