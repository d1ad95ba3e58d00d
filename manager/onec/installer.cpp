#include "internal/sync/mutex.h"
#include "manager/onec/installer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <optional>

#include "internal/errors/system_error.h"
#include "internal/files/files.h"
#include "internal/httpserver/callers.h"
#include "internal/json/json.h"
#include "internal/platform/file_access.h"
#include "internal/sys/fd.h"
#include "internal/text/ascii.h"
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

constexpr mode_t kPrivateFolder = 0700;
constexpr std::string_view kBindingFile = "corvel-delivery-binding.json";

// An address a package may come from: https, or plain http inside this computer or the store's
// network, where nobody on the way can swap the package and its digest together.
bool trustedSource(std::string_view address) {
  auto url = boost::urls::parse_uri(address);
  if (!url) return false;
  const std::string scheme = text::toLowerAscii(url->scheme());
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string host(url->encoded_host());
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return text::equalsIgnoreAsciiCase(host, "localhost") || httpserver::isLANAddress(host);
}

// The catalog's address from the delivery binding; empty when there is none.
std::string catalogAddress(const fs::path& folder) {
  auto content = files::readFile(folder / kBindingFile);
  if (!content) return "";
  auto binding = json::parse(*content);
  if (!binding || !binding->isObject()) return "";
  const json::Value* address = binding->find("extensions_url");
  return address && address->isString() ? std::string(text::trim(address->asString())) : "";
}

// Refuses a package whose catalog or file would travel over plain http across the internet.
Result<void> checkPackageSource(const fs::path& folder, const ExtensionPackage& entry) {
  const std::string catalog = catalogAddress(folder);
  std::string file(text::trim(entry.download_url));
  if (file.starts_with('/')) {
    auto url = boost::urls::parse_uri(catalog);
    file = url ? std::string(url->scheme()) + "://" + std::string(url->encoded_authority()) + file
               : "";
  }
  for (const std::string& address : {catalog, file}) {
    if (!trustedSource(address)) {
      return fail("установочный архив 1С должен загружаться по HTTPS или из локальной сети",
                  ErrorKind::forbidden);
    }
  }
  return {};
}

// The password in a file of its own: created exclusively, readable by this user alone.
Result<void> writePrivateFile(const fs::path& path, const std::string& password) {
  sys::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return fail(systemError("open", path));
  for (std::size_t written = 0; written < password.size();) {
    const ssize_t n = ::write(file.get(), password.data() + written, password.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", path));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(file.release()) != 0) return fail(systemError("close", path));
  return {};
}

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
  if (version.empty()) version = slugName(std::string_view(entry.sha256).substr(0, 12));
  return installer / "packages" / (request.module.empty() ? "common" : request.module) /
         request.configuration / version;
}

}  // namespace

OneCInstaller::~OneCInstaller() {
  sync::Lock lock(tasksMutex_);
  tasks_.clear();
}

bool OneCInstaller::running() {
  sync::Lock lock(slotMutex_);
  return !runningJob_.empty();
}

void OneCInstaller::endWithProcess() {
  {
    sync::Lock lock(passwordMutex_);
    ending_ = true;
  }
  removePasswordFile();
}

Result<void> OneCInstaller::writePasswordFile(const fs::path& path, const std::string& password) {
  sync::Lock lock(passwordMutex_);
  if (ending_) return fail("Manager завершает работу", ErrorKind::aborted);
  if (auto written = writePrivateFile(path, password); !written) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return written;
  }
  passwordFile_ = path;
  return {};
}

void OneCInstaller::removePasswordFile() {
  sync::Lock lock(passwordMutex_);
  if (!passwordFile_) return;
  std::error_code ignored;
  fs::remove(*passwordFile_, ignored);
  passwordFile_.reset();
}

Result<std::vector<ExtensionPackage>> OneCInstaller::listExtensions() {
  auto reply = RestartWait(context_.clock).core(context_.core, "GET", "/api/extensions");
  if (!reply) return std::unexpected(reply.error());
  const json::Value* entries = reply->isObject() ? reply->find("extensions") : nullptr;
  if (!entries || entries->isNull()) return std::vector<ExtensionPackage>{};
  return json::decode<std::vector<ExtensionPackage>>(*entries);
}

Result<ExtensionPackage> OneCInstaller::choosePackage(const OneCInstallRequest& request) {
  // Without a configuration the choice fails before the catalog is asked.
  if (slugName(request.configuration).empty()) {
    return selectExtensionPackage({}, request.configuration, request.module);
  }
  auto catalog = listExtensions();
  if (!catalog) {
    return fail(catalog.error().wrap("каталог файлов 1С недоступен"));
  }
  return selectExtensionPackage(*catalog, request.configuration, request.module);
}

std::expected<std::string, StartRefusal> OneCInstaller::start(OneCInstallRequest request) {
  if (auto valid = validateOneCInstallRequest(request); !valid) {
    return std::unexpected(StartRefusal{.status = 400, .error = valid.error().message});
  }
  if (auto chosen = choosePackage(request); !chosen) {
    return std::unexpected(StartRefusal{.status = 409, .error = chosen.error().message});
  }
  std::string id;
  {
    sync::Lock lock(slotMutex_);
    if (!runningJob_.empty()) {
      return std::unexpected(StartRefusal{
          .status = 409, .error = "установка 1С уже выполняется", .runningJob = runningJob_});
    }
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           context_.clock.now().time_since_epoch())
                           .count();
    id = fmt::format("1c-install-{}", nanos);
    runningJob_ = id;
  }
  // The first line goes to the page only, not to the event log.
  auto job = context_.jobs.add(id, context_.jobs.stamped("Запуск автоматической установки 1С"));
  sync::Lock lock(tasksMutex_);
  tasks_.emplace_back(
      [this, job, request = std::move(request)]() mutable { runJob(job, std::move(request)); });
  return id;
}

void OneCInstaller::runJob(std::shared_ptr<Job> job, OneCInstallRequest request) {
  if (auto installed = install(*job, request); !installed) {
    context_.jobs.log(*job, "ОШИБКА: " + installed.error().message);
    context_.jobs.fail(*job, installed.error().message);
  } else {
    context_.jobs.done(*job);
  }
  {
    sync::Lock lock(slotMutex_);
    if (runningJob_ == job->id()) runningJob_.clear();
  }
  wipe(request.password);
}

Result<void> OneCInstaller::install(Job& job, OneCInstallRequest& request) {
  JobRegistry& jobs = context_.jobs;
  auto chosen = choosePackage(request);
  if (!chosen) return std::unexpected(chosen.error());
  const ExtensionPackage& entry = *chosen;
  const std::string fileName = entry.packageFileName().value_or("");
  const std::string_view version = text::trim(entry.version);
  jobs.log(job, "Найден установщик: " + fileName + " · " +
                    (version.empty() ? std::string("без версии") : std::string(version)));

  const fs::path installer = context_.folder / "1c-installer";
  const fs::path work = installer / "jobs" / job.id();
  if (auto made = files::ensureDir(work, kPrivateFolder); !made) {
    return fail(made.error().wrap("не удалось создать рабочий каталог"));
  }
  if (auto source = checkPackageSource(context_.folder, entry); !source) return source;
  jobs.log(job, "Скачивание установочного архива");
  const fs::path archive = work / fileName;
  // The core's address gets the core token; the package is kept to this user alone.
  const DownloadContext download{context_.core.client(), context_.core, context_.clock, 0600};
  if (auto downloaded =
          downloadVerifiedFile(download, context_.core.baseURL() + downloadQuery(entry, request),
                               archive, text::trim(entry.sha256), entry.size);
      !downloaded) {
    return fail(downloaded.error().wrap("проверка загруженного архива"));
  }
  std::error_code error;
  const std::uintmax_t archiveSize = fs::file_size(archive, error);
  if (error || archiveSize == 0 || archiveSize > static_cast<std::uintmax_t>(kMaxComponentBytes)) {
    return fail("загруженный архив имеет недопустимый размер", ErrorKind::tooLarge);
  }
  jobs.log(job, "SHA-256 и размер архива подтверждены");

  const fs::path package = packageFolder(installer, entry, request);
  if (auto unpacked = extractZipSafely(archive, package); !unpacked) {
    return fail(unpacked.error().wrap("безопасная распаковка"));
  }
  auto contractPath = findSingleFile(package, kContractFileName);
  if (!contractPath) return std::unexpected(contractPath.error());
  auto contract = readInstallerContract(*contractPath);
  if (!contract) return std::unexpected(contract.error());
  auto script = validateInstallerContract(package, *contractPath, *contract);
  if (!script) return std::unexpected(script.error());
  jobs.log(job, "Контракт установщика подтверждён: " + contract->installer_release);
  if (!text::trim(contract->required_platform).empty()) {
    jobs.log(job, "Требуемая платформа 1С: " + contract->required_platform);
  }

  const ElevatedInstall elevated{.entryScript = *script,
                                 .passwordFile = work / "1c-password.txt",
                                 .resultPath = work / "result.json",
                                 .stdoutLog = work / "installer-stdout.log",
                                 .stderrLog = work / "installer-stderr.log",
                                 .outerScriptFile = work / "installer-elevated.ps1"};
  if (auto written = writePasswordFile(elevated.passwordFile, request.password); !written) {
    return fail(written.error().wrap("не удалось создать временный файл пароля"));
  }
  // Deletes the password file on every way out of the pipeline.
  struct PasswordFileRemoval {
    OneCInstaller& installer;
    ~PasswordFileRemoval() { installer.removePasswordFile(); }
  } const removal{*this};
  wipe(request.password);
  if (auto restricted = platform::restrictToCurrentUser(elevated.passwordFile); !restricted) {
    return fail(restricted.error().wrap("не удалось ограничить ACL файла пароля"));
  }
  for (const fs::path& stale : {elevated.resultPath, elevated.stdoutLog, elevated.stderrLog}) {
    fs::remove(stale, error);
  }
  jobs.setResult(job, "logs_directory", work.string());
  jobs.setResult(job, "launcher_stdout_path", elevated.stdoutLog.string());
  jobs.setResult(job, "launcher_stderr_path", elevated.stderrLog.string());
  if (request.close_local_sessions) {
    jobs.log(job, request.force_close_local_sessions
                      ? "Перед установкой будут закрыты подходящие локальные сеансы 1С; "
                        "оставшиеся процессы будут завершены принудительно"
                      : "Перед установкой Manager попытается штатно закрыть подходящие локальные "
                        "сеансы 1С");
  }
  jobs.log(job, "Запрос прав администратора Windows");

  std::optional<Error> launcherError;
  if (auto ran = runElevatedInstall({.powershell = context_.powershell, .clock = context_.clock},
                                    elevated, request);
      !ran) {
    launcherError = ran.error();
    if (fs::symlink_status(elevated.resultPath, error).type() == fs::file_type::not_found ||
        error) {
      const std::string tails = readLogTails({elevated.stderrLog, elevated.stdoutLog});
      if (tails.empty()) return fail(*launcherError);
      jobs.log(job, "Подробность PowerShell: " + tails);
      return fail(launcherError->message + "; PowerShell: " + tails, launcherError->kind);
    }
    jobs.detail(
        &job, "PowerShell завершился с ошибкой, но result.json создан: " + launcherError->message);
  }

  auto resultText = files::readFile(elevated.resultPath);
  if (!resultText) return fail(resultText.error().wrap("установщик не создал result.json"));
  auto resultValue = json::parse(*resultText);
  if (!resultValue) return fail(resultValue.error().wrap("не удалось прочитать result.json"));
  auto result = json::decode<InstallerResult>(*resultValue);
  if (!result) return fail(result.error().wrap("не удалось прочитать result.json"));
  jobs.replaceResult(job, installerResultView(*result, contract->installer_release, entry.version));
  if (auto outcome = checkInstallerResult(launcherError, *result); !outcome) return outcome;

  jobs.log(job, "Интеграция 1С установлена");
  if (!result->backup_directory.empty()) jobs.log(job, "Backup: " + result->backup_directory);
  if (!result->report_path.empty()) jobs.log(job, "Отчёт: " + result->report_path);
  if (result->api_test_required) {
    jobs.log(job, "Требуется физическая проверка HTTP API и синхронизации");
  }
  return {};
}

}  // namespace scanlume::manager::onec
