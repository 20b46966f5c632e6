/*
 * Checks the control snapshot in three ways: the exact JSON text, the message of the first broken
 * consistency rule, and the provider state derived from it. Two builders supply valid starting
 * points, an idle unpaired agent and a paired serving one. The table tests edit a fresh copy for
 * each row, so a result can be traced to that row's own edit, and a change to a builder shifts
 * many rows at once. Texts are compared whole, so rewording a message or moving a JSON key fails
 * here.
 */
#include "agent/internal/provider/controlproto/snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tovrel::provider {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2024-05-06T07:08:09Z
const SystemTime kAt = SystemTime(seconds(1714979289));

// Nearly empty but valid: a version, a non-zero revision, a time, a known word in each phase field
// and an OS name. Rows further down that blank or spoil one of these show that it is required.
ControlSnapshot baseSnapshot() {
  ControlSnapshot s;
  s.Version = 1;
  s.Revision = 1;
  s.UpdatedAt = kAt;
  s.Agent.Phase = "stopped";
  s.Node.Gateway = "disconnected";
  s.Node.Admission = "not_requested";
  s.Runtime.Phase = "idle";
  s.Host.OS = "linux";
  s.Host.Architecture = "amd64";
  return s;
}

// Paired and serving: the routable state.
ControlSnapshot providingSnapshot() {
  ControlSnapshot s = baseSnapshot();
  s.Agent.Phase = "running";
  s.Agent.DesiredRunning = true;
  // The flag and the id go together: validation refuses a paired snapshot without an id and an
  // unpaired one that has an id.
  s.Node.Paired = true;
  s.Node.NodeID = "node_1";
  s.Node.Gateway = "connected";
  s.Node.Admission = "ready";
  s.Runtime.Phase = "serving";
  return s;
}

// The whole text is compared, so key order and left-out keys both count. Zero sizes, empty strings
// and unset times vanish, while desired_running, paired and the three request counters are written
// even at false or 0.
TEST(ControlSnapshotTest, JsonKeepsKeyOrderAndOmitsEmptyFields) {
  EXPECT_EQ(base::json::dump(baseSnapshot().toJson()),
            R"({"version":1,"revision":1,"updated_at":"2024-05-06T07:08:09Z",)"
            R"("agent":{"phase":"stopped","desired_running":false},)"
            R"("node":{"paired":false,"gateway":"disconnected","admission":"not_requested"},)"
            R"("runtime":{"phase":"idle"},"host":{"os":"linux","architecture":"amd64"},)"
            R"("activity":{"active_requests":0,"requests_served":0,"requests_failed":0}})");

  ControlSnapshot s = providingSnapshot();
  s.Revision = 7;
  // Nine fractional digits need a clock that counts nanoseconds; with a coarser system_clock this
  // assignment would not compile, because the implicit conversion would lose precision.
  s.UpdatedAt = kAt + nanoseconds(123456789);
  s.Agent.ProcessID = 42;
  s.Agent.StartedAt = kAt + milliseconds(500);
  s.Node.LastHeartbeatAt = kAt;
  s.Node.WorkspaceURL = "https://example.test/w";
  // Filled by position, so the field order of RuntimeStatus matters: 5 is DownloadBytes and 10 is
  // DownloadTotalBytes. Swapping those two in the struct would still compile.
  s.Runtime = RuntimeStatus{"serving", "svc", "m", 5, 10, "cuda", "note", "CUDA0"};
  s.Host.MemoryTotalBytes = 100;
  s.Host.MemoryAvailableBytes = 50;
  s.Host.Accelerator = "cuda";
  s.Host.GPUName = "Card";
  s.Host.GPUMemoryBytes = 8;
  // The empty problem of the first card and the zero memory of the second are missing from the
  // expected rows, so each card shows a different omission.
  s.Host.Devices = {HostDevice{"nvidia", "Card", 8, ""}, HostDevice{"amd", "Other", 0, "driver_missing"}};
  s.Host.Sensors = HostSensors{60, 30, 0};
  s.Activity = ActivityStatus{1, 2, 3, kAt};
  s.LastError = StatusError{"engine_failed", "It failed.", false, kAt};
  s.EngineTest = EngineTestStatus{"passed", "ok", kAt, "", "CPU"};
  EXPECT_EQ(
      base::json::dump(s.toJson()),
      R"({"version":1,"revision":7,"updated_at":"2024-05-06T07:08:09.123456789Z",)"
      R"("agent":{"phase":"running","desired_running":true,"process_id":42,)"
      R"("started_at":"2024-05-06T07:08:09.5Z"},)"
      R"("node":{"paired":true,"node_id":"node_1","gateway":"connected","admission":"ready",)"
      R"("last_heartbeat_at":"2024-05-06T07:08:09Z","workspace_url":"https://example.test/w"},)"
      R"("runtime":{"phase":"serving","service_id":"svc","model_key":"m","download_bytes":5,)"
      R"("download_total_bytes":10,"engine":"cuda","engine_note":"note","engine_device":"CUDA0"},)"
      R"("host":{"os":"linux","architecture":"amd64","memory_total_bytes":100,"memory_available_bytes":50,)"
      R"("accelerator":"cuda","gpu_name":"Card","gpu_memory_bytes":8,)"
      R"("devices":[{"key":"nvidia","name":"Card","memory_bytes":8},)"
      R"({"key":"amd","name":"Other","problem":"driver_missing"}],)"
      R"("sensors":{"temperature_c":60,"utilization_percent":30}},)"
      R"("activity":{"active_requests":1,"requests_served":2,"requests_failed":3,)"
      R"("last_request_at":"2024-05-06T07:08:09Z"},)"
      R"("last_error":{"code":"engine_failed","message":"It failed.","at":"2024-05-06T07:08:09Z"},)"
      R"("engine_test":{"phase":"passed","message":"ok","at":"2024-05-06T07:08:09Z","device":"CPU"}})");
}

// Some limits are tried on both sides, such as a GPU name of 160 and of 161 bytes, so that an
// off-by-one in the bound shows up.
TEST(ControlSnapshotTest, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    std::function<ControlSnapshot()> make;
    std::string want;  // empty: valid
  };
  // The returned closure holds its own copies of start and edit and builds the snapshot only when
  // make() is called, so rows share no state and may outlive the temporaries they were built from.
  auto from = [](ControlSnapshot (*start)(), std::function<void(ControlSnapshot&)> edit) {
    return [start, edit] {
      ControlSnapshot s = start();
      edit(s);
      return s;
    };
  };
  auto base = [&](std::function<void(ControlSnapshot&)> edit) { return from(baseSnapshot, edit); };
  auto providing = [&](std::function<void(ControlSnapshot&)> edit) { return from(providingSnapshot, edit); };
  // Shared by the GPU name and the device rows. The name ending in E2 84 stops two bytes into a
  // three-byte UTF-8 character, so a name shortened by bytes alone can be refused.
  const std::string card = "control snapshot has an invalid graphics card";
  const std::vector<Case> cases = {
      {"initial", base([](ControlSnapshot&) {}), ""},
      {"providing", providing([](ControlSnapshot&) {}), ""},
      {"version", base([](ControlSnapshot& s) { s.Version = 2; }), "unsupported control snapshot version 2"},
      {"revision 0", base([](ControlSnapshot& s) { s.Revision = 0; }),
       "control snapshot revision and timestamp are required"},
      {"no time", base([](ControlSnapshot& s) { s.UpdatedAt.reset(); }),
       "control snapshot revision and timestamp are required"},
      {"agent phase", base([](ControlSnapshot& s) { s.Agent.Phase = "paused"; }),
       "invalid agent phase \"paused\""},
      {"gateway phase", base([](ControlSnapshot& s) { s.Node.Gateway = ""; }), "invalid gateway phase \"\""},
      {"admission phase", base([](ControlSnapshot& s) { s.Node.Admission = "x"; }),
       "invalid admission phase \"x\""},
      {"runtime phase", base([](ControlSnapshot& s) { s.Runtime.Phase = "x"; }),
       "invalid runtime phase \"x\""},
      {"unpaired with node id", base([](ControlSnapshot& s) { s.Node.NodeID = "n"; }),
       "unpaired control snapshot exposes a node id"},
      {"paired without node id", base([](ControlSnapshot& s) { s.Node.Paired = true; }),
       "paired control snapshot has an invalid node id"},
      {"process id", base([](ControlSnapshot& s) { s.Agent.ProcessID = -1; }),
       "control snapshot has an invalid process id"},
      {"connected while stopping", base([](ControlSnapshot& s) {
         // The gateway may still be connected while the agent winds down; the next row shows the
         // same connection refused while the agent starts.
         s.Node.Gateway = "connected";
         s.Agent.Phase = "stopping";
       }),
       ""},
      {"connected while starting", base([](ControlSnapshot& s) {
         s.Node.Gateway = "connected";
         s.Agent.Phase = "starting";
       }),
       "gateway cannot be connected while the agent is not running"},
      {"ready while loading", providing([](ControlSnapshot& s) { s.Runtime.Phase = "loading"; }),
       "admission cannot be ready without a connected serving runtime"},
      {"download without total", base([](ControlSnapshot& s) { s.Runtime.DownloadBytes = 11; }), ""},
      {"download over total", base([](ControlSnapshot& s) {
         // 11 of 10 bytes is refused, while the row above passes with the same 11 because a total
         // of 0 means unknown.
         s.Runtime.DownloadBytes = 11;
         s.Runtime.DownloadTotalBytes = 10;
       }),
       "invalid model download progress"},
      {"negative download", base([](ControlSnapshot& s) { s.Runtime.DownloadBytes = -1; }),
       "invalid model download progress"},
      {"service id", base([](ControlSnapshot& s) { s.Runtime.ServiceID = "a b"; }),
       "control snapshot has an invalid service id"},
      {"model key", base([](ControlSnapshot& s) { s.Runtime.ModelKey = "m\n"; }),
       "control snapshot has an invalid model key"},
      {"os", base([](ControlSnapshot& s) { s.Host.OS = ""; }), "control snapshot has invalid host metadata"},
      {"available over total", base([](ControlSnapshot& s) {
         s.Host.MemoryTotalBytes = 1;
         s.Host.MemoryAvailableBytes = 2;
       }),
       "control snapshot has invalid host metadata"},
      {"accelerator", base([](ControlSnapshot& s) { s.Host.Accelerator = std::string(81, 'a'); }),
       "control snapshot has an invalid accelerator"},
      {"gpu name 160", base([](ControlSnapshot& s) { s.Host.GPUName = std::string(160, 'g'); }), ""},
      {"gpu name 161", base([](ControlSnapshot& s) { s.Host.GPUName = std::string(161, 'g'); }), card},
      {"gpu name cut inside a character", base([](ControlSnapshot& s) { s.Host.GPUName = "GPU \xE2\x84"; }),
       card},
      {"eight devices", base([](ControlSnapshot& s) { s.Host.Devices.resize(8); }), ""},
      {"nine devices", base([](ControlSnapshot& s) { s.Host.Devices.resize(9); }),
       "control snapshot has too many graphics cards"},
      {"device key", base([](ControlSnapshot& s) {
         s.Host.Devices = {HostDevice{std::string(33, 'k'), "", 0, ""}};
       }),
       card},
      {"device memory", base([](ControlSnapshot& s) {
         s.Host.Devices = {HostDevice{"amd", "", -1, ""}};
       }),
       card},
      {"temperature 150", base([](ControlSnapshot& s) {
         // Both readings sit at their highest accepted values, 150 and 100; the rows below go one
         // past each of them, and below 0.
         s.Host.Sensors = HostSensors{150, 100, 0};
       }),
       ""},
      {"temperature 151", base([](ControlSnapshot& s) {
         s.Host.Sensors = HostSensors{151, 0, 0};
       }),
       "control snapshot has invalid sensor readings"},
      {"temperature -1", base([](ControlSnapshot& s) {
         s.Host.Sensors = HostSensors{-1, 0, 0};
       }),
       "control snapshot has invalid sensor readings"},
      {"utilisation 101", base([](ControlSnapshot& s) {
         s.Host.Sensors = HostSensors{0, 101, 0};
       }),
       "control snapshot has invalid sensor readings"},
      {"engine device", base([](ControlSnapshot& s) { s.Runtime.EngineDevice = std::string(161, 'd'); }),
       "control snapshot has an invalid engine device"},
      {"request counts", base([](ControlSnapshot& s) { s.Activity.RequestsFailed = -1; }),
       "control snapshot has invalid request counts"},
      {"last error", base([](ControlSnapshot& s) {
         s.LastError = StatusError{"engine_failed", "Failed.", true, kAt};
       }),
       ""},
      {"last error message of spaces", base([](ControlSnapshot& s) {
         // Three bytes long and yet refused: a message made of white space alone does not count as
         // a message.
         s.LastError = StatusError{"engine_failed", "  \n", false, kAt};
       }),
       "control snapshot has an invalid last error"},
      {"last error without time", base([](ControlSnapshot& s) {
         s.LastError = StatusError{"engine_failed", "Failed.", false, std::nullopt};
       }),
       "control snapshot has an invalid last error"},
      {"last error message of 513", base([](ControlSnapshot& s) {
         s.LastError = StatusError{"engine_failed", std::string(513, 'm'), false, kAt};
       }),
       "control snapshot has an invalid last error"},
      {"routable but not desired", providing([](ControlSnapshot& s) { s.Agent.DesiredRunning = false; }),
       "routable provider is not desired to be running"},
      {"unchecked fields", base([](ControlSnapshot& s) {
         // Pins down what validation does not look at: the length of the engine name, and the
         // self-test even with an unknown phase and no time. Adding such a check makes this row
         // fail.
         s.Runtime.Engine = std::string(1000, 'e');
         s.EngineTest = EngineTestStatus{"whatever", "", std::nullopt, "", ""};
       }),
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = ValidateControlSnapshot(tc.make());
    if (tc.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which a successful status
      // does not hold. A failure here ends the test, so later rows do not run.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), tc.want);
    }
  }
}

// Rows start from the serving snapshot and make one or two edits. They need not be consistent: the
// unpaired row keeps its node id, which validation would refuse, yet a state is still derived.
TEST(ControlSnapshotTest, ProviderStateFirstMatchingRule) {
  struct Case {
    const char* name;
    std::function<void(ControlSnapshot&)> edit;  // applied to the providing snapshot
    std::string want;
  };
  const std::vector<Case> cases = {
      {"providing", [](ControlSnapshot&) {}, "providing"},
      {"update required even unpaired",
       [](ControlSnapshot& s) {
         // Two rules apply here, unpaired and update required, and the update must win.
         s.Node.Paired = false;
         s.LastError = StatusError{"update_required", "Update.", false, kAt};
       },
       "update_required"},
      {"unpaired", [](ControlSnapshot& s) { s.Node.Paired = false; }, "unpaired"},
      {"admission rejected", [](ControlSnapshot& s) { s.Node.Admission = "rejected"; }, "error"},
      {"runtime failed", [](ControlSnapshot& s) { s.Runtime.Phase = "failed"; }, "error"},
      {"agent stopped", [](ControlSnapshot& s) { s.Agent.Phase = "stopped"; }, "stopped"},
      {"not desired and idle",
       [](ControlSnapshot& s) {
         // The agent phase is still running, so "stopped" comes from the missing wish to run
         // together with the idle runtime. With the wish still set, the same idle runtime gives
         // "preparing".
         s.Agent.DesiredRunning = false;
         s.Runtime.Phase = "idle";
       },
       "stopped"},
      {"stopping", [](ControlSnapshot& s) { s.Agent.Phase = "stopping"; }, "stopped"},
      {"starting", [](ControlSnapshot& s) { s.Agent.Phase = "starting"; }, "preparing"},
      {"running and idle", [](ControlSnapshot& s) { s.Runtime.Phase = "idle"; }, "preparing"},
      {"downloading", [](ControlSnapshot& s) { s.Runtime.Phase = "downloading"; }, "preparing"},
      {"ready but disconnected",
       [](ControlSnapshot& s) {
         // Admission stays ready here, so the row shows that a gateway that is not connected
         // decides the state once the runtime has finished preparing.
         s.Runtime.Phase = "ready";
         s.Node.Gateway = "connecting";
       },
       "connecting"},
      {"ready and connected", [](ControlSnapshot& s) { s.Runtime.Phase = "ready"; }, "online_not_providing"},
      {"serving, admission pending", [](ControlSnapshot& s) { s.Node.Admission = "pending"; },
       "online_not_providing"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ControlSnapshot s = providingSnapshot();
    tc.edit(s);
    auto [code, routable] = s.ProviderState();
    EXPECT_EQ(code, tc.want);
    EXPECT_EQ(routable, tc.want == "providing");
  }
}

}  // namespace
}  // namespace tovrel::provider
