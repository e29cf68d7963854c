/*
 * Builds the document-start scripts the shell puts into each page: a fixed script template with
 * its scheme list filled in, a guard that wraps other script text, and a one-line prototype
 * freeze. bridge_script replaces the template's single @SCHEMES@ placeholder with a quoted list of
 * cleaned scheme names. name_characters cleans every scheme and host before it reaches script
 * text, so only letters, digits, "+", "-" and "." are ever inserted. for_app_documents needs no
 * template: it wraps the given source in an origin test built from the same cleaned names.
 */
#include "platform/linux/page_bridge_script.h"

namespace varnock::platform::linux_impl {

namespace {
// Kept as one raw literal so the page sees exactly what is reviewed here. The two placeholders are
// replaced with JSON string arrays built from compile-time scheme names, never from page input.
constexpr const char* kBridge = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.varnock;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const invoke = (name, args) => {
    let message;
    try {
      message = stringify({ name: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject('The command arguments could not be sent.');
    }
    return post(message).then(
      (text) => parse(text),
      (error) => { throw typeof error === 'string' ? error : (error && error.message) || String(error); });
  };
  Object.defineProperty(window, '__VARNOCK_INVOKE__', { value: Object.freeze(invoke) });

  // WebKit cannot read a Blob or FormData body on a custom scheme: send such bodies as text.
  const schemes = new Set(@SCHEMES@);
  const isCustom = (url) => {
    try { return schemes.has(new URL(String(url), location.href).protocol); } catch (e) { return false; }
  };
  const needsText = (body) => body instanceof Blob || body instanceof FormData;
  // FormData is written out by hand: WebKit cannot read a blob inside form data here either.
  const escapeName = (s) => String(s).replace(/"/g, '%22').replace(/\r/g, '%0D').replace(/\n/g, '%0A');
  const asText = async (body) => {
    if (body instanceof Blob) return { text: await body.text(), type: body.type || null };
    const boundary = '----varnock' + Math.random().toString(16).slice(2) + Date.now().toString(16);
    let text = '';
    for (const [name, value] of body.entries()) {
      text += '--' + boundary + '\r\nContent-Disposition: form-data; name="' + escapeName(name) + '"';
      if (typeof value === 'string') {
        text += '\r\n\r\n' + value + '\r\n';
      } else {
        text += '; filename="' + escapeName(value.name || 'blob') + '"\r\nContent-Type: ' +
          (value.type || 'application/octet-stream') + '\r\n\r\n' + (await value.text()) + '\r\n';
      }
    }
    text += '--' + boundary + '--\r\n';
    return { text, type: 'multipart/form-data; boundary=' + boundary };
  };
  const originalFetch = window.fetch;
  window.fetch = function (input, init) {
    const isRequest = input instanceof Request;
    const url = isRequest ? input.url : input;
    if (!isCustom(url)) return originalFetch.apply(this, arguments);
    const self = this;
    if (init && needsText(init.body)) {
      return (async () => {
        const { text, type } = await asText(init.body);
        const headers = new Headers(init.headers || (isRequest ? input.headers : undefined));
        if (type && !headers.has('content-type')) headers.set('content-type', type);
        return originalFetch.call(self, input, Object.assign({}, init, { body: text, headers }));
      })();
    }
    if (isRequest && input.body && !(init && 'body' in init)) {
      return (async () => {
        const text = await input.clone().text();
        return originalFetch.call(self, input.url, Object.assign({
          method: input.method, headers: input.headers, credentials: input.credentials,
          mode: input.mode, cache: input.cache, redirect: input.redirect, signal: input.signal,
        }, init || {}, { body: text }));
      })();
    }
    return originalFetch.apply(this, arguments);
  };
  const xhr = XMLHttpRequest.prototype;
  const originalOpen = xhr.open;
  const originalSend = xhr.send;
  const urls = new WeakMap();
  xhr.open = function (method, url) {
    urls.set(this, url);
    return originalOpen.apply(this, arguments);
  };
  xhr.send = function (body) {
    if (!isCustom(urls.get(this)) || !needsText(body)) return originalSend.apply(this, arguments);
    asText(body).then(({ text, type }) => {
      if (type && body instanceof FormData) this.setRequestHeader('Content-Type', type);
      originalSend.call(this, text);
    });
  };
})();
)JS";
// Keeps only the characters allowed in a scheme name and drops all others, so that no quote or
// backslash can reach the quoted strings built from its result. For example, "my app'" becomes
// "myapp".
std::string name_characters(const std::string& name) {
  std::string clean;
  for (char c : name)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
        c == '.')
      clean += c;
  return clean;
}

}  // namespace

// The list is written as a JavaScript array of single-quoted strings. Each entry ends in ":"
// because URL.protocol reports the scheme with its colon. For example, {"app", "x y", "!!"}
// becomes ['app:', 'xy:']: "x y" is cleaned to "xy", and "!!" cleans to empty and is skipped.
std::string bridge_script(const std::vector<std::string>& custom_schemes) {
  std::string list = "[";
  for (const auto& scheme : custom_schemes) {
    std::string clean = name_characters(scheme);
    if (clean.empty()) continue;
    // A size above 1 means the list already holds an entry past its opening "[", so a separator is
    // needed first.
    if (list.size() > 1) list += ", ";
    list += "'" + clean + ":'";
  }
  list += "]";
  std::string script = kBridge;
  // The 9 is the length of "@SCHEMES@". Only the first occurrence is replaced, and the template
  // holds exactly one.
  script.replace(script.find("@SCHEMES@"), 9, list);
  return script;
}

// The guard reads location when the wrapped code starts, so the test is made against the
// document's own origin. Comparing host rather than hostname means a URL with an explicit port
// does not match a host given without one.
std::string for_app_documents(const std::string& source, const std::string& scheme, const std::string& host,
                              bool empty_documents) {
  // Read before any script of the document runs, so the page cannot have changed what it says.
  std::string condition = "globalThis.location.protocol === '" + name_characters(scheme) +
                          ":' && globalThis.location.host === '" + name_characters(host) + "'";
  // With empty_documents set, a blank document passes too. The origin test is put in parentheses
  // so that the added || applies to the whole test.
  if (empty_documents) condition = "(" + condition + ") || globalThis.location.href === 'about:blank'";
  // The source goes on its own lines inside the braces, so a trailing line comment in it cannot
  // swallow the closing brace.
  return "if (" + condition + ") {\n" + source + "\n}";
}

// Freezing Object.prototype stops later script from adding or changing properties that every
// ordinary object inherits.
std::string freeze_prototype_script() { return "Object.freeze(Object.prototype);"; }

}  // namespace varnock::platform::linux_impl
