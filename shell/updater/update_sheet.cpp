#include "updater/update_sheet.h"

#include <cstdio>

#include "updater/update_answer.h"

namespace varnock::updater {
namespace {

// Serializing a JSON string yields a quoted, escaped literal that the scripts below can splice in
// directly.
std::string json_literal(std::string_view text) { return to_json_text(Json(std::string(text))); }

std::string available_title(const std::string& version) { return "Varnock " + version + " is available"; }

}  // namespace

// Buttons keep their order, and an empty list gives [].
Json sheet_buttons_json(const std::vector<SheetButton>& buttons) {
  Json out = Json::array();
  for (const auto& b : buttons) out.push_back(Json{{"verb", b.verb}, {"label", b.label}});
  return out;
}

Json update_sheet_event(const UpdateSheet& sheet, std::string_view nonce, std::string_view token) {
  std::string state, title, body, note;
  std::vector<SheetButton> buttons;
  // Close, the last alternative, falls to the final branch: state "close", empty strings and no
  // buttons.
  if (auto* a = std::get_if<sheet::Available>(&sheet)) {
    state = "offer";
    title = available_title(a->version);
    body = a->notes;
    // An absent note becomes "", so the page always receives a string.
    note = a->note.value_or("");
    buttons = {{"later", "Later"}, {"install", "Install and Relaunch"}};
  } else if (auto* c = std::get_if<sheet::CannotUpdate>(&sheet)) {
    state = "offer";
    title = available_title(c->version);
    body = "This copy cannot update itself (" + c->reason +
           "). Install Varnock in your local Programs folder and open it from there.";
    buttons = {{"later", "Close"}};
  } else if (auto* p = std::get_if<sheet::Progress>(&sheet)) {
    state = "progress";
    title = "Updating Varnock";
    body = p->text;
  } else if (auto* f = std::get_if<sheet::Failed>(&sheet)) {
    state = "failed";
    title = "The update was not installed";
    body = f->message;
    buttons = {{"later", "Close"}};
  } else {
    state = "close";
  }
  // Every key is present in every state. Fields a state does not use carry empty strings.
  return Json{{"body", body},   {"buttons", sheet_buttons_json(buttons)}, {"host", std::string(kUpdateHost)},
              {"nonce", std::string(nonce)}, {"note", note}, {"state", state}, {"title", title},
              {"token", std::string(token)}};
}

// The event name written here equals kSheetEvent.
std::string build_update_sheet_script(const UpdateSheet& sheet, std::string_view nonce, std::string_view token) {
  return "dispatchEvent(new CustomEvent('varnock-shell-update',{detail:" +
         to_json_text(update_sheet_event(sheet, nonce, token)) +
         "}))";
}

void tell_page_update_state(const platform::AppHandle& app, const UpdateSheet& sheet, std::string_view nonce,
                            std::string_view token) {
  // A null app handle is treated like a missing main window.
  auto main = app ? app->window("main") : nullptr;
  if (!main) {
    std::fprintf(stderr, "updater: no main window to show the update in\n");
    return;
  }
  auto r = main->eval(build_update_sheet_script(sheet, nonce, token));
  // A failed eval is only logged. The caller is not told.
  if (!r) std::fprintf(stderr, "updater: the page could not be told (%s)\n", r.error().c_str());
}

std::string update_ready_probe_script(std::string_view nonce) {
  // It navigates only when the page's flag is strictly true. Otherwise the script does nothing.
  return "(function(){if(window.__varnockUpdateSheetReady===true)location.href='https://" + std::string(kUpdateHost) +
         "/'+" + json_literal(nonce) + "+'/ready'})()";
}

std::string update_gate_script(std::string_view nonce, std::string_view token) {
  // A missing gate, a gate that throws, or any answer whose safe is not exactly true gives safe=0.
  // The reason is the page's non-empty string or the fixed sentence, and it is URL-encoded.
  return "(function(){var g=window.__varnockUpdateGate,s;try{s=typeof g==='function'?g():null}catch(e){s=null}"
         "var safe=!!(s&&s.safe===true),r=safe?'':(s&&typeof s.reason==='string'&&s.reason)||'"
         "Varnock could not confirm that no work is open.';location.href='https://" +
         std::string(kUpdateHost) + "/'+" + json_literal(nonce) +
         "+'/gate?safe='+(safe?'1':'0')+'&reason='+encodeURIComponent(r)+'&token='+" + json_literal(token) + "})()";
}

std::string click_sheet_button_script(std::string_view label) {
  // If the sheet is missing or no button matches, nothing is pressed. Of several matches, only the
  // first is clicked.
  return "(function(){var s=document.getElementById('varnock-update-sheet');if(!s)return;var b=Array.prototype.find."
         "call(s.querySelectorAll('button'),function(x){return x.textContent.trim()===" +
         json_literal(label) + "});if(b)b.click()})()";
}

bool any_display_window_open(const std::vector<platform::WindowPtr>& windows) {
  // A label starting with "display-", such as "display-2", counts. Null entries are skipped.
  for (const auto& w : windows)
    if (w && w->label().rfind(kDisplayWindowPrefix, 0) == 0) return true;
  return false;
}

}  // namespace varnock::updater
