#include "updater/record_json.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace varnock::updater {

namespace {

constexpr std::size_t kMaxDepth = 256;

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<JsonNode> root;

  bool null() override { return put(JsonNode{}); }
  bool boolean(bool) override { return put(node(JsonNode::Kind::Bool)); }
  bool number_integer(number_integer_t) override { return put(node(JsonNode::Kind::OtherNumber)); }
  bool number_unsigned(number_unsigned_t v) override {
    JsonNode n = node(JsonNode::Kind::Unsigned);
    n.number = v;
    return put(std::move(n));
  }
  bool number_float(number_float_t, const string_t&) override { return put(node(JsonNode::Kind::OtherNumber)); }
  bool string(string_t& s) override {
    JsonNode n = node(JsonNode::Kind::String);
    n.text = std::move(s);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(JsonNode::Kind::Object); }
  bool key(string_t& k) override {
    stack_.back()->members.emplace_back(std::move(k), JsonNode{});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonNode::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static JsonNode node(JsonNode::Kind k) {
    JsonNode n;
    n.kind = k;
    return n;
  }

  // Places a value where the parser stands and answers where it now lives.
  JsonNode* place(JsonNode&& value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &*root;
    }
    JsonNode* parent = stack_.back();
    if (parent->kind == JsonNode::Kind::Array) {
      parent->items.push_back(std::move(value));
      return &parent->items.back();
    }
    parent->members.back().second = std::move(value);
    return &parent->members.back().second;
  }

  bool put(JsonNode&& value) {
    place(std::move(value));
    return true;
  }

  bool open(JsonNode::Kind kind) {
    if (stack_.size() >= kMaxDepth) return false;
    // Children are added only to the innermost open container, so pointers to the open ones stay
    // valid: a vector grows only at the innermost level.
    stack_.push_back(place(node(kind)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<JsonNode*> stack_;
};

}  // namespace

std::optional<JsonNode> parse_record_json(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::nullopt;  // the parser would skip a byte-order mark silently
  }
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                   true, false);
  } catch (...) {
    return std::nullopt;
  }
  if (!ok || !builder.root) return std::nullopt;
  return std::move(builder.root);
}

namespace {

void write_node(const JsonNode& node, std::string& out) {
  switch (node.kind) {
    case JsonNode::Kind::Null: out += "null"; return;
    case JsonNode::Kind::Bool: out += "false"; return;  // the tree keeps no truth value
    case JsonNode::Kind::Unsigned: out += std::to_string(node.number); return;
    case JsonNode::Kind::OtherNumber: out += "0"; return;
    case JsonNode::Kind::String: out += json_string_literal(node.text); return;
    case JsonNode::Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (i > 0) out += ',';
        write_node(node.items[i], out);
      }
      out += ']';
      return;
    case JsonNode::Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < node.members.size(); ++i) {
        if (i > 0) out += ',';
        out += json_string_literal(node.members[i].first);
        out += ':';
        write_node(node.members[i].second, out);
      }
      out += '}';
      return;
  }
}

}  // namespace

std::string write_record_json(const JsonNode& node) {
  std::string out;
  write_node(node, out);
  return out;
}

JsonNode record_text(std::string text) {
  JsonNode n;
  n.kind = JsonNode::Kind::String;
  n.text = std::move(text);
  return n;
}

JsonNode record_number(std::uint64_t number) {
  JsonNode n;
  n.kind = JsonNode::Kind::Unsigned;
  n.number = number;
  return n;
}

JsonNode record_object(std::vector<std::pair<std::string, JsonNode>> members) {
  JsonNode n;
  n.kind = JsonNode::Kind::Object;
  n.members = std::move(members);
  return n;
}

}  // namespace varnock::updater
