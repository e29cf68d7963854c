#include "updater/catalog.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/base64.h"
#include "base/ed25519.h"
#include "updater/record_json.h"

namespace varnock::updater {

namespace {

using Kind = JsonNode::Kind;

// The member values of one record, in declaration order, from its object or array form.
Result<std::vector<const JsonNode*>> take_members(const JsonNode& node, std::span<const std::string_view> names,
                                                  std::string_view record) {
  std::vector<const JsonNode*> values(names.size(), nullptr);
  if (node.kind == Kind::Array) {
    if (node.items.size() != names.size()) return fail(std::string(record) + ": wrong number of elements");
    for (std::size_t i = 0; i < names.size(); ++i) values[i] = &node.items[i];
    return values;
  }
  if (node.kind != Kind::Object) return fail(std::string(record) + ": not an object");
  for (const auto& [name, value] : node.members) {
    auto it = std::find(names.begin(), names.end(), std::string_view(name));
    if (it == names.end()) return fail(std::string(record) + ": unknown member");
    const JsonNode*& slot = values[static_cast<std::size_t>(it - names.begin())];
    if (slot != nullptr) return fail(std::string(record) + ": repeated member");
    slot = &value;
  }
  for (const JsonNode* v : values) {
    if (v == nullptr) return fail(std::string(record) + ": missing member");
  }
  return values;
}

bool read_u64(const JsonNode* n, std::uint64_t& out) {
  if (n->kind != Kind::Unsigned) return false;
  out = n->number;
  return true;
}

bool read_u32(const JsonNode* n, std::uint32_t& out) {
  if (n->kind != Kind::Unsigned || n->number > UINT32_MAX) return false;
  out = static_cast<std::uint32_t>(n->number);
  return true;
}

bool read_text(const JsonNode* n, std::string& out) {
  if (n->kind != Kind::String) return false;
  out = n->text;
  return true;
}

constexpr std::array<std::string_view, 3> kEnvelopeMembers = {"schema", "payload", "signature"};
constexpr std::array<std::string_view, 18> kOfferMembers = {
    "schema", "product", "environment", "channel", "platform", "architecture",
    "release_id", "version", "build", "sequence", "issued_at", "expires_at",
    "url", "size", "sha256", "ed_signature", "notes", "manifest"};
constexpr std::array<std::string_view, 8> kManifestMembers = {
    "schema", "product", "environment", "platform", "architecture", "version", "payload", "archive"};
constexpr std::array<std::string_view, 2> kArchiveIdMembers = {"name", "sha256"};

Result<ArchiveId> read_archive_id(const JsonNode& node) {
  auto m = take_members(node, kArchiveIdMembers, "archive");
  if (!m) return fail(m.error());
  ArchiveId a;
  if (!read_text((*m)[0], a.name) || !read_text((*m)[1], a.sha256)) return fail("archive: wrong type");
  return a;
}

Result<Manifest> read_manifest(const JsonNode& node) {
  auto m = take_members(node, kManifestMembers, "manifest");
  if (!m) return fail(m.error());
  const auto& v = *m;
  Manifest r;
  if (!read_u32(v[0], r.schema) || !read_text(v[1], r.product) || !read_text(v[2], r.environment) ||
      !read_text(v[3], r.platform) || !read_text(v[4], r.architecture) || !read_text(v[5], r.version)) {
    return fail("manifest: wrong type");
  }
  if (v[6]->kind != Kind::Object) return fail("manifest: payload is not an object");
  for (const auto& [path, digest] : v[6]->members) {
    if (digest.kind != Kind::String) return fail("manifest: payload value is not a string");
    r.payload[path] = digest.text;  // a repeated path keeps its later digest
  }
  auto archive = read_archive_id(*v[7]);
  if (!archive) return fail(archive.error());
  r.archive = std::move(*archive);
  return r;
}

}  // namespace

Result<Envelope> deserialize_envelope(std::string_view text) {
  std::optional<JsonNode> root = parse_record_json(text);
  if (!root) return fail("envelope: not one JSON value");
  auto m = take_members(*root, kEnvelopeMembers, "envelope");
  if (!m) return fail(m.error());
  Envelope e;
  if (!read_u32((*m)[0], e.schema) || !read_text((*m)[1], e.payload) || !read_text((*m)[2], e.signature)) {
    return fail("envelope: wrong type");
  }
  return e;
}

Result<Offer> deserialize_offer(std::string_view text) {
  std::optional<JsonNode> root = parse_record_json(text);
  if (!root) return fail("offer: not one JSON value");
  auto m = take_members(*root, kOfferMembers, "offer");
  if (!m) return fail(m.error());
  const auto& v = *m;
  Offer o;
  bool ok = read_u32(v[0], o.schema) && read_text(v[1], o.product) && read_text(v[2], o.environment) &&
            read_text(v[3], o.channel) && read_text(v[4], o.platform) && read_text(v[5], o.architecture) &&
            read_text(v[6], o.release_id) && read_text(v[7], o.version) && read_text(v[8], o.build) &&
            read_u64(v[9], o.sequence) && read_u64(v[10], o.issued_at) && read_u64(v[11], o.expires_at) &&
            read_text(v[12], o.url) && read_u64(v[13], o.size) && read_text(v[14], o.sha256) &&
            read_text(v[15], o.ed_signature) && read_text(v[16], o.notes);
  if (!ok) return fail("offer: wrong type");
  auto manifest = read_manifest(*v[17]);
  if (!manifest) return fail(manifest.error());
  o.manifest = std::move(*manifest);
  return o;
}

namespace {

// One record's members in declaration order, named from the readers' own list.
template <std::size_t N>
JsonNode record_of(const std::array<std::string_view, N>& names, std::array<JsonNode, N> values) {
  std::vector<std::pair<std::string, JsonNode>> members;
  for (std::size_t i = 0; i < N; ++i) members.emplace_back(std::string(names[i]), std::move(values[i]));
  return record_object(std::move(members));
}

JsonNode manifest_node(const Manifest& m) {
  std::vector<std::pair<std::string, JsonNode>> payload;
  for (const auto& [path, digest] : m.payload) payload.emplace_back(path, record_text(digest));
  return record_of(kManifestMembers,
                   {record_number(m.schema), record_text(m.product), record_text(m.environment),
                    record_text(m.platform), record_text(m.architecture), record_text(m.version),
                    record_object(std::move(payload)),
                    record_of(kArchiveIdMembers, {record_text(m.archive.name), record_text(m.archive.sha256)})});
}

}  // namespace

std::string serialize_envelope(const Envelope& e) {
  return write_record_json(
      record_of(kEnvelopeMembers, {record_number(e.schema), record_text(e.payload), record_text(e.signature)}));
}

std::string serialize_offer(const Offer& o) {
  return write_record_json(record_of(
      kOfferMembers,
      {record_number(o.schema), record_text(o.product), record_text(o.environment), record_text(o.channel),
       record_text(o.platform), record_text(o.architecture), record_text(o.release_id), record_text(o.version),
       record_text(o.build), record_number(o.sequence), record_number(o.issued_at), record_number(o.expires_at),
       record_text(o.url), record_number(o.size), record_text(o.sha256), record_text(o.ed_signature),
       record_text(o.notes), manifest_node(o.manifest)}));
}

std::optional<std::vector<std::uint8_t>> decode_base64_canonical(std::string_view text) {
  // The strict decoder accepts only the one canonical text of each byte string.
  return base64_decode(text);
}

std::optional<std::array<std::uint8_t, 64>> decode_signature(std::string_view text) {
  auto bytes = decode_base64_canonical(text);
  if (!bytes || bytes->size() != 64) return std::nullopt;
  std::array<std::uint8_t, 64> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::optional<Version> parse_version(std::string_view text) {
  std::array<std::uint32_t, 3> parts{};
  std::size_t index = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (index >= 3) return std::nullopt;
    if (part.empty() || part.size() > 9) return std::nullopt;
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    std::uint32_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    parts[index++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (index != 3) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

std::optional<std::string> build_number_text(const Version& v) {
  if (v.minor >= 1000 || v.patch >= 1000) return std::nullopt;
  std::uint64_t n = static_cast<std::uint64_t>(v.major) * 1000000 + static_cast<std::uint64_t>(v.minor) * 1000 + v.patch;
  return std::to_string(n);
}

bool release_id_matches(const std::optional<std::string>& build, std::string_view release_id,
                        const UpdateLane& lane) {
  if (!build) return false;
  return release_id == "varnock-" + lane.environment + "-engine-ui-" + lane.os + "-" + *build;
}

namespace {
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
}  // namespace

bool is_name_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '@' || c == '_'; }

bool is_relative_update_path(std::string_view path) {
  if (path.empty()) return false;
  if (path.find("..") != std::string_view::npos) return false;
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (++parts > 8) return false;
    if (part.empty() || part.size() > 128) return false;
    if (!(is_ascii_alnum(part[0]) || part[0] == '_')) return false;
    if (!std::all_of(part.begin(), part.end(), is_name_char)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool check_manifest_entries(const std::map<std::string, std::string>& payload) {
  for (const auto& [path, digest] : payload) {
    if (!is_relative_update_path(path) || !is_lower_hex_digest(digest)) return false;
  }
  return true;
}

bool is_archive_name_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }

bool is_valid_archive_name(std::string_view name) {
  if (name.size() < 5 || name.size() > 128) return false;
  if (!name.ends_with(".zip")) return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (!(is_ascii_alnum(name[0]) || name[0] == '_' || name[0] == '-')) return false;
  return std::all_of(name.begin(), name.end(), is_archive_name_char);
}

std::vector<std::uint8_t> catalog_signed_message(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> message(kCatalogSigningPrefix.begin(), kCatalogSigningPrefix.end());
  message.push_back('\n');
  message.insert(message.end(), payload.begin(), payload.end());
  return message;
}

namespace {

// The first of the named checks that fails, in their fixed order, or none.
std::optional<std::string_view> first_failed_check(const Offer& o, const Version& version, const UpdateLane& lane,
                                                   std::uint64_t now) {
  const Manifest& m = o.manifest;
  const std::optional<std::string> build = build_number_text(version);
  if (o.schema != 1) return "schema";
  if (o.product != "varnock") return "product";
  if (o.environment != lane.environment) return "environment";
  if (o.channel != "engine-ui") return "channel";
  if (o.platform != lane.os || o.architecture != lane.arch) return "platform";
  if (!release_id_matches(build, o.release_id, lane)) return "release";
  if (!build || o.build != *build) return "build";
  if (!is_lower_hex_digest(o.sha256)) return "sha256";
  if (o.size < 1 || o.size > kMaxArchiveBytes) return "size";
  if (!decode_signature(o.ed_signature)) return "signature";
  if (!is_valid_archive_name(m.archive.name) || m.archive.sha256 != o.sha256) return "archive";
  if (o.url != lane.downloads_url + "/" + o.sha256 + "/" + m.archive.name) return "url";
  if (m.schema != 1 || m.product != "varnock-engine-ui" || m.environment != lane.environment) return "manifest";
  if (m.platform != lane.os || m.architecture != lane.arch || m.version != o.version) return "manifest-lane";
  if (m.payload.empty() || m.payload.size() > kMaxManifestEntries) return "manifest-size";
  if (!check_manifest_entries(m.payload)) return "manifest-paths";
  // Windows and Linux releases carry the program at the top of the archive; macOS in its bundle.
  if (lane.os == "windows" || lane.os == "linux") {
    if (!m.payload.contains(lane.exe_name)) return "manifest-program";
  } else if (!m.payload.contains("Contents/MacOS/" + lane.exe_name) || !m.payload.contains("Contents/Info.plist")) {
    return "manifest-program";
  }
  if (o.notes.size() > kMaxNotesBytes) return "notes";
  if (!(o.issued_at < o.expires_at) || o.expires_at - o.issued_at > kMaxOfferLifetimeSeconds) return "validity";
  const std::uint64_t latest_issue = now > UINT64_MAX - kMaxClockSkewSeconds ? UINT64_MAX : now + kMaxClockSkewSeconds;
  if (o.issued_at > latest_issue) return "issued";
  return std::nullopt;
}

}  // namespace

Result<Offer, UpdateError> verify_signed_catalog(std::string_view catalog, const UpdateLane& lane, std::uint64_t now) {
  const UpdateError envelope_error = UpdateError::of(UpdateErrorKind::Envelope);
  if (catalog.empty() || catalog.size() > kMaxCatalogBytes) return fail(envelope_error);
  auto envelope = deserialize_envelope(catalog);
  if (!envelope) return fail(envelope_error);
  if (envelope->schema != 1) return fail(envelope_error);
  auto payload = decode_base64_canonical(envelope->payload);
  if (!payload) return fail(envelope_error);
  auto signature = decode_signature(envelope->signature);
  if (!signature) return fail(envelope_error);

  const std::vector<std::uint8_t> message = catalog_signed_message(*payload);
  const Ed25519PublicKey key = load_update_verifying_key(lane);
  if (!ed25519_verify(key, *signature, message)) return fail(UpdateError::of(UpdateErrorKind::Signature));

  auto offer = deserialize_offer(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!offer) return fail(UpdateError::offer("shape"));
  auto version = parse_version(offer->version);
  if (!version) return fail(UpdateError::offer("version"));
  if (auto failed = first_failed_check(*offer, *version, lane, now)) return fail(UpdateError::offer(*failed));
  if (now >= offer->expires_at) return fail(UpdateError::of(UpdateErrorKind::Expired));
  return std::move(*offer);
}

Result<Offer, UpdateError> verify_signed_catalog_as_issued(std::string_view catalog, const UpdateLane& lane) {
  // The issue time is read before the signature is checked, but only to check the same signed bytes
  // at that time: a catalog that does not verify fails whatever it says.
  std::uint64_t issued = 0;
  if (catalog.size() <= kMaxCatalogBytes)
    if (auto envelope = deserialize_envelope(catalog))
      if (auto payload = decode_base64_canonical(envelope->payload))
        if (auto offer = deserialize_offer(
                std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size())))
          issued = offer->issued_at;
  return verify_signed_catalog(catalog, lane, issued);
}

}  // namespace varnock::updater
