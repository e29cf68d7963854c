#include "app/command_router.h"

#include <memory>
#include <utility>

#include "base/thread.h"
#include "services/csv_save.h"
#include "services/native_menu.h"
#include "services/secure_storage.h"

namespace varnock::app {
namespace {

std::string prefix(std::string_view command, std::string_view name) {
  return "invalid args `" + std::string(name) + "` for command `" + std::string(command) + "`: ";
}

std::string missing(std::string_view command, std::string_view name) {
  return prefix(command, name) + "command " + std::string(command) + " missing required key " + std::string(name);
}

std::string bytes_payload(std::string_view command, std::string_view name) {
  return prefix(command, name) + "command " + std::string(command) + " expected a value for key " +
         std::string(name) + " but the IPC call used a bytes payload";
}

// What the reader found where it expected a string.
std::string found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "bytes";
  }
}

std::string type_mismatch(std::string_view command, std::string_view name, const Json& v) {
  return prefix(command, name) + "invalid type: " + found(v) + ", expected a string";
}

// Each call becomes a task of its own; nothing waits for it or cancels it.
void start_task(std::shared_ptr<platform::CommandResponder> respond, std::function<void()> body,
                const char* failure_text) {
  const bool started = spawn_detached("varnock-command", std::move(body));
  if (!started) (*respond)(fail(std::string(failure_text)));
}

void invoke_save_csv(const platform::AppHandle& app, platform::CommandCall call, platform::CommandResponder respond) {
  auto responder = std::make_shared<platform::CommandResponder>(std::move(respond));
  auto shared_call = std::make_shared<platform::CommandCall>(std::move(call));
  start_task(
      responder,
      [app, responder, shared_call] {
        auto filename = read_text_arg(shared_call->args, "save_csv", "filename");
        if (!filename) return (*responder)(fail(std::move(filename.error())));
        auto text = read_text_arg(shared_call->args, "save_csv", "text");
        if (!text) return (*responder)(fail(std::move(text.error())));
        auto saved = services::save_csv(app, *filename, std::move(*text));
        if (!saved) return (*responder)(fail(std::move(saved.error())));
        (*responder)(Json(*saved));
      },
      "The CSV save job failed: the task could not be started");
}

void invoke_ostrel_session(platform::CommandCall call, platform::CommandResponder respond) {
  auto responder = std::make_shared<platform::CommandResponder>(std::move(respond));
  auto shared_call = std::make_shared<platform::CommandCall>(std::move(call));
  start_task(
      responder,
      [responder, shared_call] {
        auto op = read_text_arg(shared_call->args, "ostrel_session", "op");
        if (!op) return (*responder)(fail(std::move(op.error())));
        auto value = read_optional_text_arg(shared_call->args, "ostrel_session", "value");
        if (!value) return (*responder)(fail(std::move(value.error())));
        auto answer = services::ostrel_session(std::move(*op), std::move(*value));
        if (!answer) return (*responder)(fail(std::move(answer.error())));
        (*responder)(answer->has_value() ? Json(std::move(**answer)) : Json(nullptr));
      },
      "The secure store did not answer (the task could not be started).");
}

}  // namespace

Result<std::string, std::string> read_text_arg(Json& args, std::string_view command, std::string_view name) {
  if (args.is_binary()) return fail(bytes_payload(command, name));
  if (!args.is_object()) return fail(missing(command, name));
  auto it = args.find(name);
  if (it == args.end()) return fail(missing(command, name));
  if (!it->is_string()) return fail(type_mismatch(command, name, *it));
  return std::move(it->get_ref<std::string&>());
}

Result<std::optional<std::string>, std::string> read_optional_text_arg(Json& args, std::string_view command,
                                                                       std::string_view name) {
  if (args.is_binary()) return fail(bytes_payload(command, name));
  if (!args.is_object()) return std::optional<std::string>{};
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(type_mismatch(command, name, *it));
  return std::optional<std::string>(std::move(it->get_ref<std::string&>()));
}

Result<Json, std::string> read_any_arg(const Json& args, std::string_view command, std::string_view name) {
  if (args.is_binary()) return fail(bytes_payload(command, name));
  if (!args.is_object()) return fail(missing(command, name));
  auto it = args.find(name);
  if (it == args.end()) return fail(missing(command, name));
  return *it;
}

bool invoke_router(const platform::AppHandle& app, platform::CommandCall call, platform::CommandResponder respond) {
  if (call.name == "save_csv") {
    invoke_save_csv(app, std::move(call), std::move(respond));
    return true;
  }
  if (call.name == "ostrel_session") {
    invoke_ostrel_session(std::move(call), std::move(respond));
    return true;
  }
  if (call.name == "shell_menu") {
    platform::WindowPtr window = app ? app->window(call.window_label) : nullptr;
    auto menu = read_any_arg(call.args, "shell_menu", "menu");
    if (!menu) {
      respond(fail(std::move(menu.error())));
      return true;
    }
    auto built = services::build_native_menu(app, window, *menu);
    if (!built) {
      respond(fail(std::move(built.error())));
    } else {
      respond(Json(*built));
    }
    return true;
  }
  return false;
}

}  // namespace varnock::app
