/*
 * Drives CommandSet against a fake agent and compares whole reply texts. The invoke helper turns
 * the asynchronous reply into a return value, so the tables of cases can run one after another.
 * Successful cases rely on the fake agent answering with the method and params it received, while
 * refused cases also check that nothing reached it. The remaining tests cover how agent failures,
 * plain results and exceptions from the update job arrive at the page.
 */
#include "desktop/src/core/commands.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "desktop/src/core/test_agent_fixture.h"

namespace tovrel::desktop {
namespace {

using base::json::OJson;

class CommandsTest : public testing::FakeAgentTest {
 protected:
  // Runs the command to its reply: "ok <json>" or the failure text; "not taken" when no command
  // has the name.
  std::string invoke(CommandSet& set, const std::string& name, const std::string& args) {
    // The callback refers to this local promise, which works because the function blocks until the
    // reply has set it. An unknown name must return before that wait, since its reply is not
    // called. There is no time limit, so a lost reply would hang the test.
    std::promise<std::string> done;
    bool taken = set.invoke_dispatch(name, OJson::parse(args), [&](base::Result<std::string> r) {
      done.set_value(r ? "ok " + *r : r.error().text());
    });
    if (!taken) return "not taken";
    return done.get_future().get();
  }
};

// The fake agent's echo makes the request visible in the reply. Comparing it as text, not as
// parsed JSON, also pins the order of the members.
TEST_F(CommandsTest, BridgeCommandsSendTheirMethodWithSnakeCaseParams) {
  ControlClient client(state_);
  CommandSet set(client, nullptr);
  struct Case {
    const char* name;
    const char* args;
    const char* method;
    const char* params;
  };
  // Several rows hold an edge: unknown keys are dropped, and params follow the method's order even
  // when the page sends config first. The largest 64-bit value, 18446744073709551615, survives
  // exactly, a null config passes, and members inside config keep their order, z before a. Empty
  // strings count as given, spaces around a value stay, and null serves a command without
  // arguments.
  const Case cases[] = {
      {"state_get", "{}", "state.get", "{}"},
      {"config_get", R"({"extra":1})", "config.get", "{}"},
      {"config_update", R"({"expectedRevision":7,"config":{"z":1,"a":[2]}})", "config.update",
       R"({"expected_revision":7,"config":{"z":1,"a":[2]}})"},
      {"config_update", R"({"config":null,"expectedRevision":18446744073709551615})", "config.update",
       R"({"expected_revision":18446744073709551615,"config":null})"},
      {"diagnostics_get", "{}", "diagnostics.get", "{}"},
      {"diagnostics_send", R"({"submissionId":"s-1","text":""})", "diagnostics.send",
       R"({"submission_id":"s-1","text":""})"},
      {"engine_test", "{}", "engine.test", "{}"},
      {"app_update_check", "{}", "app.update.check", "{}"},
      {"models_list", "{}", "models.list", "{}"},
      {"backend_models_discover",
       R"({"baseUrl":"http://127.0.0.1:8080/v1","credentialRef":"","credentialValue":""})",
       "backend.models.discover",
       R"({"base_url":"http://127.0.0.1:8080/v1","credential_ref":"","credential_value":""})"},
      {"backend_credential_set", R"({"value":" k "})", "backend.credential.set", R"({"value":" k "})"},
      {"backend_credential_delete", R"({"credentialRef":"r"})", "backend.credential.delete",
       R"({"credential_ref":"r"})"},
      {"pair", R"({"code":"ABC","other":true})", "pair", R"({"code":"ABC"})"},
      {"provider_start", "{}", "provider.start", "{}"},
      {"provider_stop", "null", "provider.stop", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For state_get the expected text is ok {"method":"state.get","params":{}}; the params are
    // pasted in unparsed, so their spacing must match compact JSON.
    EXPECT_EQ(invoke(set, c.name, c.args),
              std::string("ok ") + R"({"method":")" + c.method + R"(","params":)" + c.params + "}");
  }
}

TEST_F(CommandsTest, ArgumentRefusalsSendNothing) {
  ControlClient client(state_);
  CommandSet set(client, nullptr);
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  };
  // The rows separate the ways an argument can be refused. An absent key and a non-object both
  // read as missing, but a null under the key is a wrong type. With {} both arguments of
  // config_update are absent and only the first, expectedRevision, is named.
  const Case cases[] = {
      {"pair", "{}", "invalid args `code` for command `pair`: command pair missing required key code"},
      {"pair", "[]", "invalid args `code` for command `pair`: command pair missing required key code"},
      {"pair", R"({"code":null})",
       "invalid args `code` for command `pair`: invalid type: null, expected a string"},
      {"pair", R"({"code":5})",
       "invalid args `code` for command `pair`: invalid type: integer `5`, expected a string"},
      {"config_update", "{}",
       "invalid args `expectedRevision` for command `config_update`: command config_update missing required "
       "key "
       "expectedRevision"},
      {"config_update", R"({"expectedRevision":"12","config":{}})",
       "invalid args `expectedRevision` for command `config_update`: invalid type: string \"12\", expected "
       "u64"},
      {"config_update", R"({"expectedRevision":-1,"config":{}})",
       "invalid args `expectedRevision` for command `config_update`: invalid value: integer `-1`, expected "
       "u64"},
      {"config_update", R"({"expectedRevision":1.5,"config":{}})",
       "invalid args `expectedRevision` for command `config_update`: invalid type: floating point `1.5`, "
       "expected "
       "u64"},
      {"config_update", R"({"expectedRevision":1})",
       "invalid args `config` for command `config_update`: command config_update missing required key "
       "config"},
      {"diagnostics_send", R"({"text":"t"})",
       "invalid args `submissionId` for command `diagnostics_send`: command diagnostics_send missing "
       "required key "
       "submissionId"},
      {"backend_models_discover", R"({"baseUrl":"u","credentialRef":""})",
       "invalid args `credentialValue` for command `backend_models_discover`: command "
       "backend_models_discover "
       "missing required key credentialValue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    EXPECT_EQ(invoke(set, c.name, c.args), c.want);
  }
  // Names must match exactly, so a different case, a hyphen, a trailing space, the dotted method
  // name and a mere prefix are all turned down. The empty name finds nothing either, although
  // app_update_install has an empty method, because the lookup compares names.
  for (const char* name : {"State_get", "state-get", "state_get ", "", "state.get", "app_update"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(invoke(set, name, "{}"), "not taken");
  }
  EXPECT_EQ(command_not_found("state-get"), "Command state-get not found");
  // Nothing reached an agent, so none was started.
  EXPECT_FALSE(**state_.agent_process.lock());
}

// Derives the bad inputs from one valid set per command, spoiling a single argument at a time, so
// the refusal has to name exactly that argument.
TEST_F(CommandsTest, EveryArgumentOfEveryCommandIsRequiredAndOfItsKind) {
  ControlClient client(state_);
  CommandSet set(client, nullptr);
  struct Case {
    const char* name;
    const char* valid;  // every argument given
  };
  const Case cases[] = {
      {"config_update", R"({"expectedRevision":1,"config":{}})"},
      {"diagnostics_send", R"({"submissionId":"s","text":"t"})"},
      {"backend_models_discover", R"({"baseUrl":"u","credentialRef":"r","credentialValue":"v"})"},
      {"backend_credential_set", R"({"value":"v"})"},
      {"backend_credential_delete", R"({"credentialRef":"r"})"},
      {"pair", R"({"code":"c"})"},
  };
  for (const Case& c : cases) {
    const OJson valid = OJson::parse(c.valid);
    for (const auto& [key, value] : valid.items()) {
      SCOPED_TRACE(std::string(c.name) + " " + key);
      const std::string prefix = "invalid args `" + key + "` for command `" + c.name + "`: ";
      OJson missing = valid;
      missing.erase(key);
      EXPECT_EQ(invoke(set, c.name, missing.dump()),
                prefix + "command " + c.name + " missing required key " + key);
      if (key == "config") continue;  // any value is taken
      OJson wrong = valid;
      // The substitute is always of another JSON type: true for a string, the text "1" for a
      // number. That gives "invalid type" and not the "invalid value" of a negative number.
      wrong[key] = value.is_string() ? OJson(true) : OJson("1");
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the reply begins with the expected text.
      EXPECT_EQ(invoke(set, c.name, wrong.dump()).rfind(prefix + "invalid type: ", 0), 0u);
    }
  }
  // If a spoiled set had been accepted, its request would show up here.
  EXPECT_TRUE(requests().empty());
}

TEST_F(CommandsTest, FailuresAndResultsPassUnchanged) {
  ControlClient client(state_);
  CommandSet set(client, [] { return base::Result<std::string>(base::fail("from the driver")); });
  // The canned reply has to be set before the command runs. The client joins its code and message
  // with ": ", and the command layer adds nothing to that text.
  replyWith(
      frame(R"({"error":{"code":"not_paired","message":"pair the device before starting the provider"}})"));
  EXPECT_EQ(invoke(set, "provider_start", "{}"), "not_paired: pair the device before starting the provider");
  replyWith(frame(R"({"result":"report text"})"));
  // A result is passed on as JSON, so a plain string keeps its quotes.
  EXPECT_EQ(invoke(set, "diagnostics_get", "{}"), R"(ok "report text")");
  // This command has no control method, so its text comes straight from the function given to the
  // constructor above.
  EXPECT_EQ(invoke(set, "app_update_install", "{}"), "from the driver");
}

TEST_F(CommandsTest, AnExceptionFromACommandIsItsReply) {
  ControlClient client(state_);
  struct Case {
    const char* name;
    CommandSet::UpdateInstall install;
    const char* want;
  };
  // The three rows are the ways a job can end without a result: a standard exception gives its own
  // text, a thrown int has none and gets a general one, and an empty function leaves the initial
  // failure in place.
  const Case cases[] = {
      {"standard", []() -> base::Result<std::string> { throw std::runtime_error("disk gone"); },
       "local control task failed: disk gone"},
      {"other", []() -> base::Result<std::string> { throw 7; },
       "local control task failed: unknown exception"},
      {"none", nullptr, "local control task failed: no task"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own installer and so its own set, whose destructor waits for the pool
    // before the next case starts.
    CommandSet set(client, c.install);
    EXPECT_EQ(invoke(set, "app_update_install", "{}"), c.want);
  }
}

}  // namespace
}  // namespace tovrel::desktop
