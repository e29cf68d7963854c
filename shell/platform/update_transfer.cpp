/*
 * Keeps the process-wide HTTP client and zip reader under one mutex; each getter hands back its
 * own shared_ptr, null until the matching setter runs.
 */
#include <mutex>

#include "platform/http_client.h"
#include "platform/zip_reader.h"

namespace varnock::platform {

namespace {
std::mutex g_mu;
std::shared_ptr<HttpClient> g_http;
std::shared_ptr<ZipReader> g_zip;
}  // namespace

std::shared_ptr<HttpClient> http_client() {
  std::lock_guard l(g_mu);
  // The caller's copy stays valid after a later set replaces the slot.
  return g_http;
}

void set_http_client(std::shared_ptr<HttpClient> client) {
  std::lock_guard l(g_mu);
  g_http = std::move(client);
}

std::shared_ptr<ZipReader> zip_reader() {
  std::lock_guard l(g_mu);
  return g_zip;
}

void set_zip_reader(std::shared_ptr<ZipReader> reader) {
  std::lock_guard l(g_mu);
  g_zip = std::move(reader);
}

}  // namespace varnock::platform
