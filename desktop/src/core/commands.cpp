#include "desktop/src/core/commands.h"

#include <array>
#include <optional>
#include <system_error>

namespace tovrel::desktop {
namespace {

using base::json::OJson;

enum class Kind { kText, kU64, kAny };

struct Argument {
  std::string_view key;    // camelCase, as the page sends it
  std::string_view param;  // snake_case, as the agent takes it
  Kind kind;
};

struct Command {
  std::string_view name;
  std::string_view method;  // empty: app_update_install
  std::vector<Argument> args;
};

const std::array<Command, 15>& commands() {
  static const std::array<Command, 15> table = {{
      {"state_get", "state.get", {}},
      {"config_get", "config.get", {}},
      {"config_update",
       "config.update",
       {{"expectedRevision", "expected_revision", Kind::kU64}, {"config", "config", Kind::kAny}}},
      {"diagnostics_get", "diagnostics.get", {}},
      {"diagnostics_send",
       "diagnostics.send",
       {{"submissionId", "submission_id", Kind::kText}, {"text", "text", Kind::kText}}},
      {"engine_test", "engine.test", {}},
      {"app_update_check", "app.update.check", {}},
      {"app_update_install", "", {}},
      {"models_list", "models.list", {}},
      {"backend_models_discover",
       "backend.models.discover",
       {{"baseUrl", "base_url", Kind::kText},
        {"credentialRef", "credential_ref", Kind::kText},
        {"credentialValue", "credential_value", Kind::kText}}},
      {"backend_credential_set", "backend.credential.set", {{"value", "value", Kind::kText}}},
      {"backend_credential_delete",
       "backend.credential.delete",
       {{"credentialRef", "credential_ref", Kind::kText}}},
      {"pair", "pair", {{"code", "code", Kind::kText}}},
      {"provider_start", "provider.start", {}},
      {"provider_stop", "provider.stop", {}},
  }};
  return table;
}

std::string found(const OJson& v) {
  switch (v.type()) {
    case OJson::value_t::string:
      return "string " + v.dump();
    case OJson::value_t::number_integer:
    case OJson::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case OJson::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case OJson::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case OJson::value_t::null:
      return "null";
    case OJson::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// Nothing when the value is of the argument's kind, else the reader's description.
std::optional<std::string> kind_mismatch(const OJson& v, Kind kind) {
  switch (kind) {
    case Kind::kAny:
      return std::nullopt;
    case Kind::kText:
      if (v.is_string()) return std::nullopt;
      return "invalid type: " + found(v) + ", expected a string";
    case Kind::kU64:
      if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) return std::nullopt;
      if (v.is_number_integer()) return "invalid value: " + found(v) + ", expected u64";
      return "invalid type: " + found(v) + ", expected u64";
  }
  return std::nullopt;
}

base::Result<OJson> read_params(const Command& command, const OJson& args) {
  OJson params = OJson::object();
  for (const Argument& a : command.args) {
    auto invalid = [&](const std::string& reason) {
      return base::fail("invalid args `" + std::string(a.key) + "` for command `" +
                        std::string(command.name) + "`: " + reason);
    };
    auto it = args.is_object() ? args.find(a.key) : args.end();
    if (!args.is_object() || it == args.end()) {
      return invalid("command " + std::string(command.name) + " missing required key " + std::string(a.key));
    }
    if (auto mismatch = kind_mismatch(*it, a.kind)) return invalid(*mismatch);
    params[std::string(a.param)] = *it;
  }
  return params;
}

}  // namespace

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string result_json(const OJson& value) {
  return value.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

bool CommandSet::invoke_dispatch(std::string_view name, const OJson& args, CommandReply reply) {
  const Command* command = nullptr;
  for (const Command& c : commands()) {
    if (c.name == name) command = &c;
  }
  if (command == nullptr) return false;
  if (command->method.empty()) {
    run_blocking(install_, std::move(reply));
    return true;
  }
  auto params = read_params(*command, args);
  if (!params) {
    reply(std::unexpected(params.error()));
    return true;
  }
  const std::string method(command->method);
  run_blocking(
      [this, method, params = std::move(*params)]() -> base::Result<std::string> {
        return result_json(TOVREL_TRY(client_.control_request(method, params)));
      },
      std::move(reply));
  return true;
}

void CommandSet::run_blocking(std::function<base::Result<std::string>()> job, CommandReply reply) {
  auto task = [job = std::move(job), reply]() {
    base::Result<std::string> out;
    try {
      out = job ? job() : base::fail("local control task failed: no task");
    } catch (const std::exception& e) {
      out = base::fail(std::string("local control task failed: ") + e.what());
    }
    reply(std::move(out));
  };
  try {
    pool_.spawn(std::move(task));
  } catch (const std::system_error& e) {
    reply(base::fail(std::string("local control task failed: ") + e.what()));
  }
}

}  // namespace tovrel::desktop
