/*
 * Builds the fixed content security policy for a backend origin and rewrites a policy text to
 * admit script hashes. amend_policy parses the text into directives with split_policy, extends
 * only "script-src" and joins the pieces again, so its output also has normalized spacing.
 */
#include "config/security_policy.h"

#include <utility>

namespace varnock::config {

namespace {

using Directive = std::pair<std::string, std::vector<std::string>>;

std::vector<Directive> split_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // Each ';'-separated piece becomes a name plus its source words, split on spaces and tabs. Empty
  // pieces vanish, so "a b;; c" gives ("a", ["b"]) and ("c", []).
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view text = policy.substr(start, end - start);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
      if (j > i) words.emplace_back(text.substr(i, j - i));
      i = j;
    }
    if (!words.empty()) {
      std::string name = std::move(words.front());
      words.erase(words.begin());
      out.emplace_back(std::move(name), std::move(words));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string build_content_security_policy(std::string_view backend_origin) {
  // The backend origin appears only in img-src and connect-src; connect-src also names the local
  // service origin.
  const std::string b(backend_origin);
  // The backend's public "embed-assets" folder is deliberately absent from script-src: no page of
  // this build loads code from it, and admitting it would run downloaded code unchecked.
  return "default-src 'self'; "
         "script-src 'self' 'wasm-unsafe-eval'; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: " + b + "; "
         "connect-src 'self' " + std::string(kLocalServiceOrigin) + " " + b + "; "
         "worker-src 'self'; "
         "object-src 'none'; "
         "base-uri 'self'; "
         "form-action 'self'; "
         "frame-ancestors 'none'";
}

SecuritySettings build_security_settings(std::string_view backend_origin) {
  SecuritySettings s;
  s.content_security_policy = build_content_security_policy(backend_origin);
  return s;
}

std::string amend_policy(std::string_view policy, std::span<const std::string_view> script_hashes,
                         std::span<const std::string_view> document_hashes) {
  std::vector<Directive> directives = split_policy(policy);
  // Without hashes the directives pass through unchanged apart from spacing. A policy that has no
  // "script-src" never gains the hashes.
  if (!script_hashes.empty() || !document_hashes.empty()) {
    for (auto& [name, sources] : directives) {
      if (name != "script-src") continue;
      bool has_self = false;
      for (const auto& s : sources) has_self = has_self || s == "'self'";
      // 'self' is added only when absent, and the hashes follow the existing sources. With hash H,
      // "script-src 'wasm-unsafe-eval'" becomes "script-src 'wasm-unsafe-eval' 'self' H".
      if (!has_self) sources.emplace_back("'self'");
      for (auto h : script_hashes) sources.emplace_back(h);
      for (auto h : document_hashes) sources.emplace_back(h);
    }
  }
  std::string out;
  for (const auto& [name, sources] : directives) {
    // Directives are rejoined with "; " and sources with single spaces, so tabs and runs of blanks
    // in the input do not survive.
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

}  // namespace varnock::config
