/*
 * Turns a command name and JSON arguments from the page into one control request. The command
 * table is derived once from the control methods' own field lists, so names, argument order and
 * kinds follow those records. invoke_dispatch finds the command and checks and renames its
 * arguments on the caller's thread, then run_blocking does the slow part on the pool and turns a
 * result, a failure or an exception into the reply. A refused argument is answered through the
 * same reply before the call returns.
 */
#include "desktop/src/core/commands.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <vector>

#include "agent/internal/base/task_guard.h"
#include "agent/internal/provider/controlproto/control_methods.h"

namespace tovrel::desktop {
namespace {

using base::json::OJson;

enum class Kind { kText, kU64, kAny };

// The key is owned because camel_case builds it, while param is only a view, so the text behind
// the method's field key must live as long as the command table.
struct Argument {
  std::string key;         // camelCase, as the page sends it
  std::string_view param;  // snake_case, as the agent takes it
  Kind kind;
};

struct Command {
  std::string name;
  std::string_view method;  // empty: app_update_install
  std::vector<Argument> args;
};

// The control methods the page invokes. Each command is named after its method ("." becomes "_")
// and takes every field of the method's params, under its camelCase name, as a required argument.
using PageMethods =
    std::tuple<provider::MethodStateGet, provider::MethodConfigGet, provider::MethodConfigUpdate,
               provider::MethodDiagnosticsGet, provider::MethodDiagnosticsSend, provider::MethodEngineTest,
               provider::MethodAppUpdateCheck, provider::MethodModelsList,
               provider::MethodBackendModelsDiscover, provider::MethodBackendCredentialSet,
               provider::MethodBackendCredentialDelete, provider::MethodPair, provider::MethodProviderStart,
               provider::MethodProviderStop>;

// Only the field's static type matters, so the choice is made at compile time. A field of another
// type, such as a bool or a signed integer, would become kAny and pass without a check.
template <class Record, class T, class Codec>
constexpr Kind kind_of(const base::json::Field<Record, T, Codec>&) {
  if constexpr (std::is_same_v<T, std::string>) {
    return Kind::kText;
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return Kind::kU64;
  } else {
    return Kind::kAny;  // a record: passed on as the page gave it
  }
}

// An underscore is dropped and raises the next character: "expected_revision" becomes
// "expectedRevision". The cast to unsigned char is needed because toupper is undefined for
// negative char values.
std::string camel_case(std::string_view snake) {
  std::string out;
  bool upper = false;
  for (char ch : snake) {
    if (ch == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch);
    upper = false;
  }
  return out;
}

// For "config.update" this gives the name "config_update" and keeps the dotted text as the method.
// The fold keeps the fields' order, which decides the argument that is reported first when several
// are wrong.
template <class Method>
Command command_of() {
  Command command{std::string(Method::name), Method::name, {}};
  std::replace(command.name.begin(), command.name.end(), '.', '_');
  std::apply(
      [&](const auto&... f) {
        (command.args.push_back({camel_case(f.key), f.key, kind_of(f)}), ...);
      },
      Method::Params::fields().fields);
  return command;
}

// The table is built on the first call, and the language makes that initialization thread-safe.
// Afterwards it is only read, so concurrent dispatches need no lock.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = [] {
    std::vector<Command> all;
    std::apply([&](auto... method) { (all.push_back(command_of<decltype(method)>()), ...); }, PageMethods{});
    all.push_back({"app_update_install", "", {}});
    return all;
  }();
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
      // A non-negative number may be stored as signed when it was built in code and not parsed, so
      // both forms pass. The refusals differ: -1 is an integer out of range, an invalid value,
      // while 1.5 or "12" is an invalid type.
      if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) return std::nullopt;
      if (v.is_number_integer()) return "invalid value: " + found(v) + ", expected u64";
      return "invalid type: " + found(v) + ", expected u64";
  }
  return std::nullopt;
}

// The loop follows the command's arguments, not the page's, so extra keys are dropped and params
// come out in the method's order. A command without arguments accepts anything, even null, and
// sends {}. Arguments that are not an object count as a missing key.
base::Result<OJson> read_params(const Command& command, const OJson& args) {
  OJson params = OJson::object();
  for (const Argument& a : command.args) {
    auto invalid = [&](const std::string& reason) {
      return base::fail("invalid args `" + a.key + "` for command `" + command.name + "`: " + reason);
    };
    auto it = args.is_object() ? args.find(a.key) : args.end();
    if (!args.is_object() || it == args.end()) {
      return invalid("command " + command.name + " missing required key " + a.key);
    }
    if (auto mismatch = kind_mismatch(*it, a.kind)) return invalid(*mismatch);
    params[std::string(a.param)] = *it;
  }
  return params;
}

}  // namespace

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string result_json(const OJson& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw. The indent of -1 keeps the text on one line.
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
  // The job runs after this call may have returned, so it owns its method text and params. It also
  // uses this, which stays valid because the destructor waits for the pool.
  const std::string method(command->method);
  run_blocking(
      [this, method, params = std::move(*params)]() -> base::Result<std::string> {
        return result_json(TOVREL_TRY(client_.control_request(method, params)));
      },
      std::move(reply));
  return true;
}

void CommandSet::run_blocking(std::function<base::Result<std::string>()> job, CommandReply reply) {
  // The reply is copied into the task, not moved, because the catch below still needs it when no
  // thread can be started; that failure is then delivered on the caller's thread.
  auto task = [job = std::move(job), reply]() {
    // The result starts as a failure, which stands when the job is an empty function. The reply is
    // called after the guard, so an exception of its own is not turned into a second reply.
    base::Result<std::string> out = base::fail("local control task failed: no task");
    base::runGuarded(
        [&] {
          if (job) out = job();
        },
        [&](const std::string& what) { out = base::fail("local control task failed: " + what); });
    reply(std::move(out));
  };
  try {
    pool_.spawn(std::move(task));
  } catch (const std::system_error& e) {
    reply(base::fail(std::string("local control task failed: ") + e.what()));
  }
}

}  // namespace tovrel::desktop
