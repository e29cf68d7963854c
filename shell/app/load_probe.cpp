#include "app/load_probe.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/json.h"

namespace varnock::app {

const std::string& load_probe_script() {
  static const std::string script = R"JS(return (() => {
  const name = '__VARNOCK_ENGINE_UI_SHELL__';
  const d = Object.getOwnPropertyDescriptor(globalThis, name);
  let evalRefused = false;
  try { (0, eval)('1'); } catch (e) { evalRefused = true; }
  return {
    href: location.href,
    title: document.title,
    innerWidth: window.innerWidth,
    innerHeight: window.innerHeight,
    shell: d ? d.value : null,
    shellFrozen: d ? Object.isFrozen(d.value) : false,
    shellWritable: d ? d.writable : null,
    shellEnumerable: d ? d.enumerable : null,
    shellConfigurable: d ? d.configurable : null,
    prototypeFrozen: Object.isFrozen(Object.prototype),
    evalRefused,
    bridge: typeof window.__VARNOCK_INVOKE__,
  };
})();)JS";
  return script;
}

namespace {

void write_marker(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << text << '\n';
    if (!out.flush()) return;
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

void note_page_load(const platform::WindowPtr& window, platform::PageLoadStage stage) {
  static std::atomic<bool> done{false};
  if (stage != platform::PageLoadStage::Finished || !window || window->label() != "main") return;
  const char* marker = std::getenv("VARNOCK_LOADED_MARKER");
  if (!marker || !*marker || done.exchange(true)) return;
  std::string path = marker;
  window->evaluate(load_probe_script(), [path](Result<std::string> result) {
    Json out = Json::object();
    if (result) {
      auto value = parse_json_strict(*result);
      out["page"] = value ? *value : Json(nullptr);
    } else {
      out["error"] = result.error();
    }
    write_marker(path, to_json_text(out));
  });
}

}  // namespace varnock::app
