/*
 * Starts the preparation of a device over HTTP and runs it as a background job. The route checks
 * the body, claims the serial for a new job id, registers the job and hands it to Preparations,
 * then replies with the id without waiting for the outcome. The task runs prepareDevice on
 * contexts that carry its own stop, records on the job how it ended and gives the serial back.
 * Once a serial is claimed, every way out has to release it under the same text and job id, or
 * later requests for that device would be turned away.
 */
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <stop_token>
#include <utility>

#include "internal/clock/unix_time.h"
#include "internal/json/json.h"
#include "internal/sync/mutex.h"
#include "internal/text/text.h"
#include "manager/shell/replies/replies.h"
#include "manager/tooling/preparation/preparation.h"

namespace scanlume::manager {

namespace {

constexpr std::size_t kMaxBody = 1 << 20;

// The body as PrepareRequest: the four texts (null or absent is empty) and the switches, which
// must be true or false when given but are not consulted.
Result<PrepareRequest> readPrepareRequest(httpserver::Request& request) {
  PrepareRequest decoded;
  auto body = readTextMembers(request, kMaxBody,
                              {{"serial", &decoded.serial},
                               {"profile", &decoded.profile},
                               {"server_url", &decoded.serverURL},
                               {"device_name", &decoded.deviceName}});
  if (!body) return fail(body.error());
  for (std::string_view key : {"install_agent", "install_client", "install_vnc", "set_device_owner",
                               "configure_datawedge", "apply_recommended", "reboot"}) {
    const json::Value* value = body->find(key);
    // "reboot":"yes" fails the whole request, while null or an absent switch passes.
    if (value && !value->isNull() && !value->isBool()) {
      return fail("wrong kind of value", ErrorKind::invalidInput);
    }
  }
  return decoded;
}

// A copy of the context (an adb kit, the downloads, the app disabling) carrying the stop.
template <class Context>
Context stoppedBy(Context context, std::stop_token stop) {
  // The context came in by value, so the shared one keeps its own stop.
  context.stop = std::move(stop);
  return context;
}

// The preparation's contexts once more for one job, every adb kit, the downloads and the app
// disabling in them carrying the job's stop: each command, download, call of the manager core
// and wait of the procedure ends at it. The probe sets DroidVNC-NG up as the preparation does.
// Held in place, as the contexts refer to each other.
class StoppablePreparationContext {
 public:
  // Only the parts that take a stop are made anew; the rest is handed on from the shared contexts.
  // The probe is given this object's vnc_, not the shared one, so its DroidVNC-NG work ends at the
  // stop too.
  StoppablePreparationContext(const PreparationContext& shared, const std::stop_token& stop)
      : auth_{.adb = stoppedBy(shared.tools.auth.adb, stop),
              .clientPackage = shared.tools.auth.clientPackage,
              .connector = shared.tools.auth.connector,
              .fleet = shared.tools.auth.fleet},
        tools_{.auth = auth_,
               .core = shared.tools.core,
               .catalogs = shared.tools.catalogs,
               .packages = shared.tools.packages,
               .downloads = stoppedBy(shared.tools.downloads, stop),
               .deviceServerURL = shared.tools.deviceServerURL},
        naming_{.adb = stoppedBy(shared.vnc.naming.adb, stop),
                .fleet = shared.vnc.naming.fleet,
                .core = shared.vnc.naming.core},
        vnc_{.services = shared.vnc.services, .core = shared.vnc.core, .naming = naming_},
        probe_{.adb = stoppedBy(shared.probe.adb, stop),
               .clientPackage = shared.probe.clientPackage,
               .catalogs = shared.probe.catalogs,
               .fleet = shared.probe.fleet,
               .vnc = vnc_},
        context_{.tools = tools_,
                 .probe = probe_,
                 .vnc = vnc_,
                 .apps = stoppedBy(shared.apps, stop)} {}
  StoppablePreparationContext(const StoppablePreparationContext&) = delete;
  StoppablePreparationContext& operator=(const StoppablePreparationContext&) = delete;

  // Valid only as long as this object, which runPrepareJob keeps in scope for the whole of
  // prepareDevice.
  [[nodiscard]] const PreparationContext& context() const { return context_; }

 private:
  // Members are initialised in the order declared here, whatever the constructor's list says, so
  // each context must stay below those it is built from: tools_ after auth_, vnc_ after naming_,
  // probe_ after vnc_, and context_ last.
  AuthorisationContext auth_;
  RepairContext tools_;
  NamingContext naming_;
  DroidVncContext vnc_;
  ProbeContext probe_;
  PreparationContext context_;
};

// Ends the job with the procedure's outcome; one that the stop cut short ends as stopped.
void runPrepareJob(const PreparationContext& context, Job& job, const PrepareRequest& request,
                   const std::stop_token& stop) {
  // Taken from the shared context, as it is still needed after the stoppable one is gone.
  JobRegistry& jobs = context.tools.auth.adb.jobs;
  Result<void> prepared;
  try {
    // Built inside the try block, so an exception while copying the contexts also ends up as a
    // failure of the job.
    const StoppablePreparationContext stoppable(context, stop);
    prepared = prepareDevice(stoppable.context(), job, request);
  } catch (const std::exception& error) {
    // Made an ordinary failure so that the job still gets an end state and the caller goes on to
    // release the serial.
    prepared = fail(error.what());
  }
  // Only a failed preparation counts as stopped: one that succeeds just as the stop arrives is
  // still recorded as done.
  if (!prepared && stop.stop_requested()) return jobs.stopped(job);
  if (!prepared) {
    jobs.log(job, "ОШИБКА: " + prepared.error().message);
    jobs.fail(job, prepared.error().message);
    return;
  }
  jobs.log(job, "Подготовка успешно завершена");
  jobs.done(job);
}

}  // namespace

Preparations::~Preparations() {
  // The tasks use this object and its context_, so they have to be finished before the members are
  // destroyed.
  context_.tools.auth.adb.jobs.tasks().stopAndJoin();
}

void Preparations::start(std::shared_ptr<Job> job, PrepareRequest request) {
  JobRegistry& jobs = context_.tools.auth.adb.jobs;
  // Trimmed just as the route trims it for the claim, since the release must name the same serial.
  const std::string serial(text::trim(request.serial));
  // The task holds its own copies of the job pointer and the request, as it may outlive this call.
  auto started = jobs.tasks().run([this, job, request](std::stop_token stop) {
    runPrepareJob(context_, *job, request, stop);
    // Released only after the outcome is recorded, so a new request cannot claim the device while
    // this job is still open.
    context_.tools.auth.adb.jobs.releaseSerial(text::trim(request.serial), job->id());
  });
  // The task will not run, so its two closing steps, ending the job and releasing the serial, are
  // done here.
  if (!started) {
    jobs.fail(*job, started.error().message);
    jobs.releaseSerial(serial, job->id());
  }
}

httpserver::Handler installRoute(Preparations& preparations) {
  // Captured by reference: the preparations must outlive the handler.
  return [&preparations](httpserver::Request& request, httpserver::ResponseWriter& w) {
    if (!requireMethod(request, w, "POST", "method not allowed")) return;
    auto asked = readPrepareRequest(request);
    if (!asked) return writeFailure(w, 400, "bad json");
    const AdbKit& kit = preparations.context().tools.auth.adb;
    JobRegistry& jobs = kit.jobs;
    EventLog& events = preparations.context().tools.auth.fleet.events;
    // The claim uses the trimmed text, so " R1 " and "R1" count as the same device.
    const std::string serial(text::trim(asked->serial));
    if (serial.empty()) {
      events.write("prepare rejected: empty serial");
      return writeFailure(w, 400, "устройство не выбрано");
    }
    events.write(fmt::format("prepare requested: serial={} profile={} server_url={} device_name={}",
                             text::quote(asked->serial), text::quote(asked->profile),
                             text::quote(asked->serverURL), text::quote(asked->deviceName)));

    // Made before the claim, because the serial is held under this id and the job is then
    // registered with it.
    const std::string id = fmt::format("v11440-{}", clock::unixNanos(kit.clock));
    // A value is the id of the job that already holds the serial; none means the serial is now
    // held for the new id.
    if (auto running = jobs.claimSerial(serial, id)) {
      events.write(
          fmt::format("prepare rejected: serial={} already has active job {}", serial, *running));
      // The reply names the running job, so the caller can follow that one instead.
      return writeReply(w, 409,
                        json::Value::object({{"ok", false},
                                             {"error",
                                              "подготовка этого устройства уже выполняется; "
                                              "дождись завершения текущей операции"},
                                             {"job_id", *running}}));
    }
    auto job = jobs.add(id, "Запуск подготовки профиля: " + asked->profile);
    // Nothing is returned from here: a task that cannot be started shows up as a failed job, and
    // the reply still gives its id.
    preparations.start(job, *asked);
    writeReply(w, 200, json::Value::object({{"ok", true}, {"job_id", id}}));
  };
}

}  // namespace scanlume::manager
