#pragma once
// What the page may navigate to: every shell window stays on the application's own pages, outside
// addresses ("https", "mailto") open in the user's default program, a new window on an application
// address becomes a display window, and navigations to the reserved update host carry the page's
// answers to the updater.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "platform/app_framework.h"

namespace varnock::app {

// The application's pages live only at this origin: "varnock-app://localhost". An "http" address on
// "varnock-app.localhost" is a loopback address that any local program can serve, so it is foreign.
inline constexpr std::string_view kAppScheme = "varnock-app";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kDisplayLabelPrefix = "display-";
inline constexpr int kDisplayWidth = 1100, kDisplayHeight = 760;
inline constexpr int kDisplayMinWidth = 480, kDisplayMinHeight = 320;

// Navigation hook of every shell window: true lets the navigation proceed.
bool check_navigation(const std::string& url);
bool is_app_url(const Url& url);
// Whether a document address is exactly at the application's origin: the only documents whose
// requests reach the local routes ("about:blank" is an application address, not such a document).
bool is_app_document(std::string_view url);
// Hands an "https" or "mailto" address to the default program; ignores any other address.
void open_external_url(const Url& url);
// True for any address on the reserved update host (the navigation is then cancelled); an answer of
// the open update round goes to the updater thread.
bool intercept_update_navigation(const Url& url);

// New-window hook of every shell window; the answer is always Deny. An application address opens a
// display window on a thread of its own.
platform::NewWindowAction handle_new_window(const platform::AppHandle& app, const std::string& url,
                                            const platform::WindowFeatures& features);
// The same decision bound to an application that the hook does not keep alive.
platform::NewWindowHook new_window_hook(const platform::AppHandle& app);

// Body of a display window's building thread.
void open_display_window(platform::AppHandle app, std::string url);
// The window a display window is built from; `number` counts from 1.
platform::WindowSpec display_window_spec(std::uint32_t number, std::string url,
                                         const platform::AppHandle& app);
// The process-wide display counter after the last increase (0 before the first display window).
std::uint32_t display_windows_started();

}  // namespace varnock::app
