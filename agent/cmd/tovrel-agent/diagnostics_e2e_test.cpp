// The diagnostics report and the support upload through the real agent's control socket: on this
// computer as it is, with fake graphics tools at the front of PATH and engines under backends,
// with secrets in the agent's log, and uploads to a fake support service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/cmd/tovrel-agent/agent_process_test.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/control/control_test_client.h"
#include "agent/internal/testing/fake_support_service.h"
#include "agent/internal/testing/report_sections.h"
#include "agent/internal/testing/servers/local_ca.h"

namespace tovrel::cmd {
namespace {

using namespace std::chrono_literals;
using provider::testclient::ControlTestClient;
using provider::testclient::Json;
using provider::testclient::OJson;
// The tests expect "<absent>" from this helper for a section that the report does not have.
const auto section = testing::reportSection;
using testagent::AgentProcess;

// Stands in the credential file and in the texts to be redacted, so one search for it shows
// whether it leaked.
const std::string kNodeToken = "ntk-secret-7f3a9c21";
// 32 lower-case hex digits, a form the agent accepts; the upload test also sends "ABC", which it
// refuses.
const std::string kSubmission = "0123456789abcdef0123456789abcdef";

// Gives each test a folder of its own that serves as the agent's home and holds its state, socket
// and fake programs. A test first writes the files it needs, then calls start(), then talks to the
// agent through call().
class DiagnosticsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/tovrel-diag-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(base::makeDirs(dir_ + "/state"));
  }
  void TearDown() override {
    // Destroying the process object kills and reaps the agent, so it no longer uses the folder
    // when that is removed.
    agent_.reset();
    std::error_code ec;
    // The error_code overload reports a failure through ec, so cleaning up does not throw for it.
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes a file (folders made as needed).
  void write(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    const std::string path = dir_ + "/" + rel;
    ASSERT_TRUE(base::makeDirs(base::dirName(path)));
    ASSERT_TRUE(base::writeFileInPlace(path, content, mode));
  }
  void script(const std::string& rel, const std::string& body) {
    write(rel, "#!/bin/sh\n" + body + "\n", 0755);
  }

  // Links the agent by writing the credential file directly. The tests do this before start(), and
  // the gateway's port decides which local service an upload reaches.
  void link(const std::string& gateway) {
    write("state/credential.json",
          R"({"gateway":")" + gateway + R"(","node_id":"node_e2e","node_token":")" + kNodeToken + R"("})",
          0600);
  }

  // Starts the agent with HOME in the test folder and, when given, fake programs first on PATH.
  void start(bool fakePrograms) {
    // AgentProcess drops inherited TOVREL_ and XDG_ variables, so the agent sees just the ones set
    // here and no settings of the person running the test.
    AgentProcess::Options o;
    o.env["TOVREL_DESKTOP_OWNER"] = "1";
    o.env["TOVREL_PROVIDER_STATE_DIR"] = dir_ + "/state";
    o.env["TOVREL_PROVIDER_SOCKET"] = dir_ + "/run/agent.sock";
    o.env["HOME"] = dir_;
    if (fakePrograms) {
      const char* path = std::getenv("PATH");
      // The real PATH stays behind the fakes, because the fake scripts themselves call sleep, head
      // and tr.
      o.env["PATH"] = dir_ + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin");
    }
    agent_ = std::make_unique<AgentProcess>(o);
    // The first line of output is the sign that the agent is up; calls to the socket come after
    // it.
    ASSERT_TRUE(agent_->readLine()) << agent_->stderrText();
    // Has to come after readLine, which may not be used once the collector reads the pipe.
    // Draining it keeps the agent from blocking on a full pipe.
    agent_->collectOutput();
  }

  // Opens a new connection for each call and numbers the ids ui-1, ui-2 and so on. A transport
  // failure marks the test failed and gives an empty Json; an error answered by the agent is
  // returned for the test to inspect.
  Json call(const std::string& method, std::optional<OJson> params = std::nullopt) {
    auto client = ControlTestClient::overSocket(dir_ + "/run/agent.sock");
    EXPECT_TRUE(client);
    if (!client) return Json();
    auto answer = client->call("ui-" + std::to_string(++calls_), method, std::move(params));
    EXPECT_TRUE(answer);
    return answer ? *answer : Json();
  }

  // Returns an empty string when the answer holds no text, so the checks that follow fail without
  // throwing.
  std::string report() {
    Json answer = call("diagnostics.get");
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
    EXPECT_TRUE(answer["result"].is_string()) << answer.dump();
    return answer["result"].is_string() ? answer["result"].get<std::string>() : "";
  }

  std::string dir_;
  std::unique_ptr<AgentProcess> agent_;
  int calls_ = 0;
};

// Runs with an empty state folder and no fake tools: the sections must say what is missing instead
// of being blank.
TEST_F(DiagnosticsE2ETest, ReportOnThisComputer) {
  start(false);
  const std::string text = report();
  // The time is matched only up to "20", the start of the year, since the rest changes with each
  // run.
  EXPECT_TRUE(base::hasPrefix(text, "== App ==\nversion 0.11.14\nlinux/amd64\ntime 20"))
      << text.substr(0, 200);
  EXPECT_NE(text.find("== Graphics cards the system lists ==\n(nothing)\n\n"), std::string::npos);
  EXPECT_NE(text.find("== Engines on this computer ==\nno engine has been downloaded yet\n\n"),
            std::string::npos);
  EXPECT_NE(text.find("== Vulkan drivers installed ==\nno Vulkan driver files found\n\n"), std::string::npos);
  // Whether lspci is installed depends on the computer, so the message for a missing command is
  // checked only where it is missing.
  if (!base::lookPath("lspci", "/usr/sbin:/sbin:/usr/bin:/bin")) {
    EXPECT_EQ(
        section(text, "Display controllers and their drivers"),
        "This check is unavailable: the command was not found.\n(lspci: exec: \"lspci\": executable file not "
        "found in $PATH)");
  }
  EXPECT_EQ(section(text, "Small engine test"), "<absent>");
  EXPECT_EQ(section(text, "Latest app error"), "<absent>");
  // This test writes no state/agent.log, so the section has to explain the failed read. What
  // follows "open " holds the path and is not compared.
  EXPECT_TRUE(
      base::hasPrefix(section(text, "End of the Agent's log"), "The app's log could not be read: open "));
  // Finds the last heading; the + 1 below steps over the newline that the search pattern begins
  // with.
  const size_t last = text.rfind("\n== ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_TRUE(base::hasPrefix(text.substr(last + 1), "== End of the Agent's log ==\n"));
}

// Each fake tool stands for one way a command can behave: normal output, output at the size limit
// and one byte over it, running too long, and leaving a child behind.
TEST_F(DiagnosticsE2ETest, FakeToolsEnginesAndSecretsInTheLog) {
  // Answers by its first argument, so the driver query and the memory query get different texts.
  script("bin/nvidia-smi",
         "case \"$1\" in --query-gpu=*) echo 'name, driver_version'; echo 'RTX 3060, 550.54';; "
         "*) echo 'FB Memory Usage'; echo '    Total : 12288 MiB';; esac");
  script("bin/lspci",
         "printf '00:02.0 VGA compatible controller [0300]: Intel UHD\\n\\tKernel driver in use: i915\\n"
         "00:1f.3 Audio device [0403]: Intel\\n\\tKernel driver in use: snd_hda_intel\\n'");
  // Exactly 65,536 bytes (kept whole, then filtered) and 65,537 bytes (shortened with the mark).
  script("bin/lsmod", "i=0; while [ $i -lt 5957 ]; do echo 'nvidia 1 0'; i=$((i+1)); done; echo 'amdgpu 1'");
  // One byte over the 65,536 that are kept; tr turns the zero bytes into visible x's.
  script("bin/modinfo", "head -c 65537 /dev/zero | tr '\\0' x");
  // exec replaces the shell, so the process that gets killed is the sleep itself.
  script("bin/dkms", "exec sleep 10");                             // killed at 6 seconds
  // The background sleep inherits standard output and holds it open for 20 seconds. Waiting for
  // the end of the pipe would take that long, though the shell ends at once.
  script("bin/mokutil", "sleep 20 & echo 'SecureBoot disabled'");  // a child keeps the pipe
  // Echoes its first argument, which lets the report show how the agent called the engine.
  script("state/backends/llama-b1-vulkan/llama-server", "echo 'Available devices:'; echo \"  Vulkan0: $1\"");
  // Five folders below backends, deeper than the search goes; "too deep" must not appear in the
  // engines section.
  script("state/backends/1/2/3/4/5/llama-server", "echo too deep");
  link("ws://127.0.0.1:9/internal/provider/connect");
  // Each line tries one rule: the node token, a bearer header, a password in a URL, the home
  // folder and a byte that is not valid UTF-8.
  write("state/agent.log", "{\"msg\":\"start\"}\nnode token " + kNodeToken +
                               "\nAuthorization: Bearer abc.DEF+/=\nproxy https://u:p@host/x\nhome " + dir_ +
                               "/models\nstray \xff byte\n");
  start(true);

  // The limit of 12 seconds below is shorter than the 20 that mokutil's child would cost. That
  // dkms was cut off before its own 10 seconds shows in its section, which reports the deadline.
  const auto began = std::chrono::steady_clock::now();
  const std::string text = report();
  // Neither the sleeping dkms nor mokutil's child holds the report much past the 6 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 12s);

  EXPECT_EQ(section(text, "NVIDIA driver"), "name, driver_version\nRTX 3060, 550.54");
  EXPECT_EQ(
      section(text, "What the NVIDIA checks establish"),
      "nvidia-smi can reach the NVIDIA driver. If Tovrel still cannot use the card, check the Vulkan drivers "
      "and the engine's device list below.");
  EXPECT_EQ(section(text, "NVIDIA memory and BAR1"), "FB Memory Usage\n    Total : 12288 MiB");
  // The audio device is left out together with its driver line, although lspci printed both.
  EXPECT_EQ(section(text, "Display controllers and their drivers"),
            "00:02.0 VGA compatible controller [0300]: Intel UHD\n\tKernel driver in use: i915");
  // 5,957 lines of 11 bytes make 65,527, and "amdgpu 1" with its newline adds 9: exactly 65,536,
  // so no shortening mark may appear and the last line must survive.
  const std::string modules = section(text, "Loaded graphics kernel modules");
  EXPECT_EQ(modules.find("[Output shortened.]"), std::string::npos);
  EXPECT_TRUE(base::hasSuffix(modules, "nvidia 1 0\namdgpu 1"));
  EXPECT_EQ(section(text, "NVIDIA module for the running kernel"),
            std::string(65536, 'x') + "\n[Output shortened.]");
  EXPECT_EQ(
      section(text, "DKMS driver builds"),
      "(dkms: context deadline exceeded)\nPrebuilt kernel modules do not appear in DKMS. An empty list alone "
      "does not mean that the driver is missing.");
  // The answer is kept even though the child still held the pipe.
  EXPECT_EQ(section(text, "Secure Boot"), "SecureBoot disabled");
  EXPECT_EQ(section(text, "Engines on this computer"),
            "[llama-b1-vulkan]\nAvailable devices:\n  Vulkan0: --list-devices");

  const std::string log = section(text, "End of the Agent's log");
  // dir_ is the agent's HOME and so turns into "~". The \xff byte is dropped, which leaves the two
  // spaces around it side by side.
  EXPECT_EQ(log,
            "{\"msg\":\"start\"}\nnode token [redacted]\nAuthorization: [redacted]\nproxy "
            "https://[redacted]@host/x\nhome ~/models\nstray  byte");
  // Searches the whole report, not just the log section.
  EXPECT_EQ(text.find(kNodeToken), std::string::npos);
  EXPECT_TRUE(base::validUTF8(text));
}

TEST_F(DiagnosticsE2ETest, UploadsTheRedactedReport) {
  auto service = testing::FakeSupportService::create().value();
  const std::string port = service->url().substr(service->url().rfind(':') + 1);
  link("ws://127.0.0.1:" + port + "/internal/provider/connect");
  start(false);

  // The secrets are in the text handed to diagnostics.send, so this checks the redaction done on
  // sending, apart from the one done when a report is made.
  const std::string text = "report\nAuthorization: Bearer abc.DEF+/=\ntoken " + kNodeToken +
                           "\nproxy https://u:p@host/x\nhome " + dir_ + "/x\n";
  Json sent = call("diagnostics.send", OJson{{"submission_id", kSubmission}, {"text", text}});
  EXPECT_EQ(sent["result"], Json::parse(R"({"id":"fb_20261216T192200_ab-CD_12"})")) << sent.dump();
  auto requests = service->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The token belongs in this header, which identifies the node, while the same token in the body
  // must be redacted.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kNodeToken);
  const Json body = Json::parse(requests[0].body);
  EXPECT_EQ(
      body["diagnostic"],
      "report\nAuthorization: [redacted]\ntoken [redacted]\nproxy https://[redacted]@host/x\nhome ~/x\n");
  EXPECT_EQ(body["node_id"], "node_e2e");
  EXPECT_EQ(body["app_version"], "0.11.14");

  // The Location is a path on the same server, so a client that followed it would be seen as a
  // third request.
  testing::FakeSupportReply moved;
  moved.status = 302;
  moved.headers = {{"Location", "/api/provider/device/support-reports/elsewhere"}};
  service->answer(moved);
  Json refused = call("diagnostics.send", OJson{{"submission_id", kSubmission}, {"text", "report"}});
  EXPECT_EQ(
      refused["error"],
      Json::parse(
          R"({"code":"report_send_failed","message":"Tovrel could not save the report (HTTP 302). Try sending again."})"));
  EXPECT_EQ(service->requests().size(), 2u);  // the redirect was not followed

  // An id of the wrong form is answered as invalid_request, a different code from the failed
  // upload above.
  Json invalid = call("diagnostics.send", OJson{{"submission_id", "ABC"}, {"text", "report"}});
  EXPECT_EQ(invalid["error"]["code"], "invalid_request");
  EXPECT_EQ(invalid["error"]["message"], "invalid diagnostic report");
}

// Covers two refusals with one fixture: first an agent without a credential, then a linked one
// whose server certificate it cannot verify.
TEST_F(DiagnosticsE2ETest, NoUploadUnlinkedOrToAnUnverifiedServer) {
  start(false);
  Json unlinked = call("diagnostics.send", OJson{{"submission_id", kSubmission}, {"text", "report"}});
  EXPECT_EQ(unlinked["error"]["message"],
            "Link this computer to your Tovrel account before sending a report.");
  // Ends the first agent before the credential is written; the second one starts on the same state
  // folder and socket path.
  agent_.reset();

  // The authority is made for this test, and start() passes the agent nothing about it, so the
  // certificate check has to fail.
  auto ca = testing::LocalCA::create(dir_).value();
  auto service = testing::FakeSupportService::create(ca.issueLocalhost().value()).value();
  const std::string port = service->url().substr(service->url().rfind(':') + 1);
  link("wss://127.0.0.1:" + port + "/internal/provider/connect");
  start(false);
  Json refused = call("diagnostics.send", OJson{{"submission_id", kSubmission}, {"text", "report"}});
  EXPECT_EQ(refused["error"]["message"],
            "Could not reach Tovrel. Your report is kept in this window; try sending again.");
  // No request arrived, so the token was not sent to the unverified server either.
  EXPECT_TRUE(service->requests().empty());
}

}  // namespace
}  // namespace tovrel::cmd
