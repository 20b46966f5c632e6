/*
 * Runs a background check that the inference engine can load a small model and produce text, and
 * keeps its outcome on disk and in the controller snapshot. Start claims the shared activity and
 * hands run to a task; run downloads the model, starts the engine and probes it, publishing
 * progress on the way. Then end logs, stores and publishes the result before it frees the
 * activity. Stop cancels the context that each of those stages receives and waits for the signal
 * that end raises last. Restore brings a stored result back into the snapshot.
 */
#include "agent/internal/provider/control/engine_selftest.h"

#include <cstdio>

#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/task_guard.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/engine_server.h"
#include "agent/internal/provider/common/loopback.h"
#include "agent/internal/provider/host/redact.h"

namespace tovrel::provider {

using base::Error;
using base::fail;
using base::Status;

namespace {

constexpr std::string_view kProbeNoAnswer =
    "The test model loaded, but text generation did not finish. Send an error report.";
constexpr std::string_view kProbeInvalid = "The test engine returned an invalid response.";
constexpr std::string_view kProbeNoText = "The test model returned no generated text. Send an error report.";
// engine-test.json of this size or more is not read.
constexpr size_t kMaxEngineTestFileBytes = 4096;

EngineTestStatus testStatus(std::string_view phase, std::string_view message, SystemTime at) {
  EngineTestStatus s;
  s.Phase = std::string(phase);
  s.Message = std::string(message);
  s.At = at;
  return s;
}

// What a failed test shows of its error: redacted and bounded.
std::string failureMessage(const Error& err) {
  // Redaction comes before the cut: cutting first could leave part of a secret that the redactor
  // no longer recognises.
  return boundedStartupMessage(redactDiagnostic(err.text(), {}), kEngineTestMessageLimit);
}

// Whether the answer holds choices whose first text is not blank.
bool hasGeneratedText(std::string_view body) {
  // A body that is not JSON counts as no text, so a 200 answer of plain "fox" ends in kProbeNoText
  // and not in kProbeInvalid.
  auto v = base::json::parse(body);
  if (!v || !v->is_object()) return false;
  auto choices = v->find("choices");
  if (choices == v->end() || !choices->is_array() || choices->empty()) return false;
  const auto& first = choices->front();
  if (!first.is_object()) return false;
  auto text = first.find("text");
  return text != first.end() && text->is_string() && !base::trimSpace(text->get<std::string>()).empty();
}

// Unknown fields are skipped and an empty time leaves At at its default, but a time that does not
// parse rejects the whole status.
base::Result<EngineTestStatus> decodeEngineTestStatus(std::string_view text) {
  const auto v = TOVREL_TRY(base::json::parse(text));
  EngineTestStatus status;
  std::string at;
  base::json::ObjectReader reader(v, base::json::Unknown::kIgnore, "EngineTestStatus");
  reader.field("phase", status.Phase)
      .field("message", status.Message)
      .field("at", at)
      .field("engine", status.Engine)
      .field("device", status.Device);
  TOVREL_TRYV(reader.finish());
  if (!at.empty()) {
    auto parsed = base::parseRFC3339(at);
    if (!parsed) return fail("engine test time is invalid");
    status.At = *parsed;
  }
  return status;
}

}  // namespace

const CatalogModelArtifact& diagnosticModelArtifact() {
  // Built once, on the first call, which C++ makes safe across threads; later calls return a
  // reference to the same object.
  static const CatalogModelArtifact artifact = [] {
    CatalogModelArtifact a;
    a.Filename = "stories15M-q4_0.gguf";
    a.SizeBytes = 19077344;
    a.Distribution = std::string(kDistributionDirectDownload);
    // A fixed revision of the repository: the bytes behind the address cannot change.
    a.DownloadURLs = {
        "https://huggingface.co/ggml-org/models-moved/resolve/499bc8821c6b12b4e53c5bffcb21ec206f212d81/"
        "tinyllamas/stories15M-q4_0.gguf"};
    a.SHA256 = "66967fbece6dbe97886593fdbb73589584927e29119ec31f08090732d1861739";
    return a;
  }();
  return artifact;
}

Status probeEngineCompletion(const base::Context& ctx, const Backend& engine,
                             std::chrono::milliseconds limit) {
  auto [probeCtx, cancel] = base::Context::withTimeout(ctx, limit);
  // The client's own limit is the probe's: a slow first generation gets the whole time.
  const auto client = loopbackHTTPClient(limit);
  base::HttpRequest request;
  request.method = "POST";
  // Trailing slashes go first, so base URLs ending in "/v1" and "/v1/" both give
  // "/v1/completions".
  request.url = base::trimRight(engine.BaseURL, "/") + std::string(engineserver::kCompletionsPath);
  request.headers = {
      {std::string(engineserver::kAuthorizationHeader), engineserver::bearer(engine.APIKey)},
      {std::string(engineserver::kContentTypeHeader), std::string(engineserver::kJSONContentType)}};
  request.body = std::string(kEngineProbeBody);
  // Stays 0 until response headers arrive, which is how a refused connection or a timeout without
  // an answer is told apart below.
  long status = 0;
  bool tooLarge = false;
  std::string body;
  request.onResponse = [&](long st, const base::HttpHeaders&) -> Status {
    // Stored before the refusal below, so the code outlives the aborted transfer and can be named
    // in the error.
    status = st;
    if (st != 200) return fail("engine answered with another status");
    return {};
  };
  request.onBody = [&](std::string_view piece) -> Status {
    // Checked before the append, so body never grows past the limit: 16384 bytes in total pass,
    // 16385 do not.
    if (body.size() + piece.size() > kEngineProbeBodyLimit) {
      tooLarge = true;
      return fail("engine answer is too large");
    }
    body.append(piece);
    return {};
  };
  auto response = client->perform(probeCtx, request);
  cancel();
  // The status is judged before the response, because onResponse makes perform fail for anything
  // but 200; the other order would report an HTTP 500 as an invalid response. A 200 whose body
  // then breaks off or runs out of time falls through to kProbeInvalid.
  if (status == 0) return fail(std::string(kProbeNoAnswer));
  if (status != 200) {
    return fail("The test model loaded, but text generation failed (HTTP " + std::to_string(status) +
                "). Send an error report.");
  }
  if (!response || tooLarge) return fail(std::string(kProbeInvalid));
  if (!hasGeneratedText(body)) return fail(std::string(kProbeNoText));
  return {};
}

Status writeEngineTestFile(const std::string& stateDirectory, const EngineTestStatus& status) {
  const std::string path = base::joinPath(stateDirectory, kEngineTestFile);
  const std::string temporary = path + ".tmp";
  TOVREL_TRYV(base::writeFileInPlace(temporary, base::json::dump(status.toJson()), 0600));
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved at once, since removing the temporary file may overwrite errno.
    const int err = errno;
    (void)base::removeAll(temporary);
    return fail(Error::fromErrno("rename", temporary, err));
  }
  return {};
}

// ---- the test ----

Status EngineSelfTest::Start(const std::string& compute) {
  // One lock covers the idle check and the claim, so of two concurrent calls only one finds the
  // activity idle. Setting cancel_ and done_ under it as well means that Stop sees both or
  // neither.
  std::unique_lock lock(mu_);
  if (activity_.get() != Activity::kIdle) return fail(std::string(kEngineTestBusy));
  if (ctx_.done()) return fail(ctx_.errOrCanceled());
  auto [testCtx, testCancel] = base::Context::withTimeout(ctx_, options_.EngineTest.TestLimit);
  auto done = std::make_shared<DoneSignal>();
  cancel_ = testCancel;
  done_ = done;
  activity_.set(Activity::kTesting);
  RuntimeOptions options = options_.Runtime;
  options.Compute = compute;
  options.StateDirectory = options_.StateDirectory;
  // Must be released before the spawn: if that fails, end runs on this same thread and locks mu_
  // again, which would deadlock.
  lock.unlock();

  // Taken once and passed along, so each status of this test carries the time it began.
  const SystemTime at = options_.Now();
  publish(testStatus(kEngineTestRunning, kEngineTestDownloading, at));
  auto spawned = tasks_.spawn(
      "engine test", [this, testCtx, testCancel, options = std::move(options), at, done]() mutable {
        // Prepared before run is called: if run throws, the assignment below never happens and
        // this failure is what end reports.
        EngineTestStatus status =
            testStatus(kEngineTestFailed, "The engine test failed unexpectedly. Send an error report.", at);
        // A stray exception still ends the test: a stop or the next test waits for that.
        base::runGuarded(options_.Logger, "background task failed", "engine test",
                         [&] { status = run(testCtx, std::move(options), at); });
        end(status, testCancel, *done);
      });
  // Start still returns success here; the caller learns of the failure from the published status.
  if (!spawned) end(testStatus(kEngineTestFailed, failureMessage(spawned.error()), at), testCancel, *done);
  return {};
}

void EngineSelfTest::restore() {
  auto text = base::readFileBounded(base::joinPath(options_.StateDirectory, kEngineTestFile),
                                    kMaxEngineTestFileBytes - 1);
  if (!text) return;
  auto status = decodeEngineTestStatus(*text);
  // A kept "running" is not shown, as no task would be behind it to ever end it. A missing,
  // unreadable or malformed file leaves the snapshot as it is.
  if (status && status->Phase != kEngineTestRunning) publish(*status);
}

void EngineSelfTest::Stop() {
  // Copied under the lock but waited on without it, because end needs mu_ before it raises the
  // signal. The shared pointer keeps the signal alive after end resets done_.
  std::shared_ptr<DoneSignal> done;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    done = done_;
    cancel = cancel_;
  }
  if (cancel) cancel();
  if (done) done->wait();
}

void EngineSelfTest::end(const EngineTestStatus& status, const base::CancelFunc& cancel,
                         const DoneSignal& done) {
  options_.Logger->log(status.Phase == kEngineTestPassed ? base::LogLevel::kInfo : base::LogLevel::kWarn,
                       "engine test finished",
                       {{"result", status.Phase},
                        {"engine", status.Engine},
                        {"device", status.Device},
                        {"message", status.Message}});
  // The file first: whoever sees the result in the snapshot finds it kept.
  if (auto kept = writeEngineTestFile(options_.StateDirectory, status); !kept) {
    options_.Logger->warn("keep engine test result", {{"error", kept.error().text()}});
  }
  publish(status);
  {
    // The fields are cleared in the same locked section that frees the activity, so a following
    // Start cannot have its own done_ and cancel_ wiped by this test.
    std::lock_guard lock(mu_);
    done_.reset();
    cancel_ = {};
    activity_.change(Activity::kTesting, Activity::kIdle);
  }
  cancel();
  // Raised last, so when Stop returns, the attempt to keep the file, the snapshot and the activity
  // are all settled.
  done.raise();
}

EngineTestStatus EngineSelfTest::run(const base::Context& ctx, RuntimeOptions options, SystemTime at) {
  // Begins as failed, so the early returns below only have to fill in the message.
  EngineTestStatus status = testStatus(kEngineTestFailed, "", at);
  const auto failWith = [&](const Error& err) {
    status.Message = failureMessage(err);
    // An ended context outranks the error itself: whatever a stage reports after a stop or after
    // TestLimit ran out, the person reads that the test was stopped.
    if (ctx.done()) {
      status.Phase = std::string(kEngineTestCancelled);
      status.Message = std::string(kEngineTestStopped);
    }
  };

  const CatalogModelArtifact artifact = options_.Hooks.DiagnosticModel.value_or(diagnosticModelArtifact());
  auto model = downloadCatalogModel(ctx, options_.HTTPClient,
                                    base::joinPath(options_.StateDirectory, kDiagnosticModelFolder), {},
                                    artifact, options_.ModelDownload);
  if (!model) {
    failWith(model.error());
    return status;
  }

  options.ModelPath = *model;
  options.ContextSize = kEngineTestContextSize;
  options.MaxConcurrency = 1;
  options.PersonalAlias.clear();
  options.PublicModelID.clear();
  options.ExpectedArtifactSHA256 = artifact.SHA256;
  // Only the exact choice "cpu" gives 0 layers; any other value, the empty one included, gives 99.
  options.GPULayers = options.Compute == "cpu" ? 0 : kEngineTestGPULayers;
  options.OnLoading = [this, at] { publish(testStatus(kEngineTestRunning, kEngineTestLoading, at)); };
  auto started = options_.Hooks.startEngineBackend ? options_.Hooks.startEngineBackend(ctx, options)
                                                   : startManagedRuntimeBackend(ctx, options);
  if (!started) {
    failWith(started.error());
    return status;
  }
  const std::shared_ptr<Backend> engine = started->backend;
  if (!engine) {
    failWith(Error("engine start returned no engine"));
    return status;
  }

  // Read before the probe, so a test that fails while generating still names its engine and
  // device.
  status.Engine = engine->Variant;
  status.Device = engine->Device.Name;
  // The list is used only when it holds exactly one device; with two or more, nothing here tells
  // which one ran the model, so the name stays empty.
  if (status.Device.empty() && engine->Devices.size() == 1) status.Device = engine->Devices.front().Name;
  EngineTestStatus generating = testStatus(kEngineTestRunning, kEngineTestGenerating, at);
  generating.Engine = status.Engine;
  generating.Device = status.Device;
  publish(generating);

  if (auto probed = probeEngineCompletion(ctx, *engine, options_.EngineTest.ProbeLimit); !probed) {
    failWith(probed.error());
  } else {
    status.Phase = std::string(kEngineTestPassed);
    status.Message = std::string(kEngineTestPassedMessage);
  }
  if (auto stopped = engine->Stop(); !stopped) {
    failWith(Error::wrap("The test engine could not be closed", stopped.error()));
  }
  return status;
}

void EngineSelfTest::publish(const EngineTestStatus& status) {
  // Replaces the whole status, so engine and device names from an earlier test vanish with the
  // first status of a new one.
  state_.Apply([&](ControlSnapshot& s) { s.EngineTest = status; });
}

}  // namespace tovrel::provider
