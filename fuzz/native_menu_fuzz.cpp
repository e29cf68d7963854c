// The page's menu description and its shortcut texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "services/native_menu.h"

namespace sv = varnock::services;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto menu = varnock::parse_json_strict(text)) {
    auto bar = sv::menu_bar_from_description(*menu);
    if (bar) {
      // Whatever passes stays inside the limits the menu builder relies on.
      FUZZ_CHECK(bar->submenus.size() <= sv::kMaxMenuGroups);
      for (const auto& submenu : bar->submenus) {
        FUZZ_CHECK(submenu.items.size() <= sv::kMaxMenuItems);
        for (const auto& item : submenu.items) {
          FUZZ_CHECK(item.id.size() <= sv::kMaxMenuIdBytes);
          FUZZ_CHECK(item.label.size() <= sv::kMaxMenuLabelBytes);
          if (item.shortcut) FUZZ_CHECK(sv::normalize_shortcut(*item.shortcut) == item.shortcut);
        }
      }
    }
    (void)sv::read_menu_label(*menu);
  }

  // A shortcut in the framework's form reads back as itself.
  if (auto shortcut = sv::normalize_shortcut(text)) {
    FUZZ_CHECK(!shortcut->empty());
    FUZZ_CHECK(sv::normalize_shortcut(*shortcut) == shortcut);
  }
  return 0;
}
