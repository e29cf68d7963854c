#include "release/baseline.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>

#include "updater/catalog.h"
#include "updater/file_ops.h"

namespace varnock::release {

namespace {

bool is_word(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
           c == '-' || c == '_';
  });
}

// "2.35" as {2, 35}; none for anything but numbers between single dots.
std::optional<std::vector<unsigned>> version_numbers(std::string_view text) {
  std::vector<unsigned> numbers;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = std::min(text.find('.', at), text.size());
    const std::string_view part = text.substr(at, dot - at);
    if (part.empty() || part.size() > 6 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    numbers.push_back(static_cast<unsigned>(std::stoul(std::string(part))));
    if (dot == text.size()) return numbers;
    at = dot + 1;
  }
}

// Number by number, a missing one counting as 0.
bool not_newer(const std::vector<unsigned>& version, const std::vector<unsigned>& newest) {
  for (std::size_t i = 0; i < std::max(version.size(), newest.size()); ++i) {
    const unsigned a = i < version.size() ? version[i] : 0;
    const unsigned b = i < newest.size() ? newest[i] : 0;
    if (a != b) return a < b;
  }
  return true;
}

bool version_allowed(const std::string& name, const Baseline& baseline) {
  for (const auto& [prefix, newest] : baseline.versions) {
    if (!name.starts_with(prefix)) continue;
    auto numbers = version_numbers(std::string_view(name).substr(prefix.size()));
    if (numbers && not_newer(*numbers, newest)) return true;
  }
  return false;
}

// Little-endian fields of the ELF file, read only where the file has them.
class ElfBytes {
 public:
  explicit ElfBytes(std::string_view bytes) : bytes_(bytes) {}
  bool has(std::uint64_t offset, std::uint64_t size) const {
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }
  template <typename T>
  std::optional<T> at(std::uint64_t offset) const {
    if (!has(offset, sizeof(T))) return std::nullopt;
    T value{};
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));  // x86-64 reads its own byte order
    return value;
  }
  // The text at `index` of the string table at [begin, begin + size).
  std::optional<std::string> text(std::uint64_t begin, std::uint64_t size, std::uint64_t index) const {
    if (!has(begin, size) || index >= size) return std::nullopt;
    const std::string_view table = bytes_.substr(begin, size);
    const std::size_t end = table.find('\0', index);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(table.substr(index, end - index));
  }

 private:
  std::string_view bytes_;
};

struct Section {
  std::uint32_t type;
  std::uint64_t offset, size, entry_size;
  std::uint32_t link, info;
};

constexpr std::uint32_t kDynamic = 6;                // SHT_DYNAMIC
constexpr std::uint32_t kVersionNeeds = 0x6ffffffe;  // SHT_GNU_verneed
constexpr std::int64_t kNeeded = 1;                  // DT_NEEDED
constexpr std::size_t kMaxEntries = 65536;           // of any one walk: a loop in the file ends here

}  // namespace

Result<Baseline, std::string> parse_baseline(std::string_view text) {
  Baseline b;
  std::istringstream lines{std::string(text)};
  std::size_t number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    line = line.substr(0, line.find('#'));
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    for (const std::string& w : words) {
      if (!is_word(w)) return fail(where + "\"" + w + "\" is not a name");
    }
    const std::string& kind = words[0];
    if (kind == "systems") {
      if (!b.systems.empty()) return fail(where + "the systems are named twice");
      if (words.size() < 2) return fail(where + "no system is named");
      b.systems.assign(words.begin() + 1, words.end());
    } else if (kind == "library" || kind == "command") {
      if (b.systems.empty()) return fail(where + "comes before the systems line");
      if (words.size() != 2 + b.systems.size()) {
        return fail(where + "needs a name and " + std::to_string(b.systems.size()) + " packages, one for each system");
      }
      auto& table = kind == "library" ? b.libraries : b.commands;
      if (!table.emplace(words[1], std::vector<std::string>(words.begin() + 2, words.end())).second) {
        return fail(where + words[1] + " is listed twice");
      }
    } else if (kind == "version") {
      auto newest = words.size() == 3 ? version_numbers(words[2]) : std::nullopt;
      if (!newest) return fail(where + "a version line is a prefix and its newest version, such as GLIBC_ 2.35");
      if (!b.versions.emplace(words[1], *newest).second) return fail(where + words[1] + " is listed twice");
    } else {
      return fail(where + "\"" + kind + "\" is not an entry (systems, library, command, version)");
    }
  }
  if (b.systems.empty()) return fail("it names no systems");
  return b;
}

Result<Baseline, std::string> read_baseline(const std::filesystem::path& path) {
  std::string text;
  switch (updater::read_small_file(path, 1 << 20, text)) {
    case updater::ReadOutcome::Read: break;
    case updater::ReadOutcome::Missing: return fail(path.string() + " is missing");
    case updater::ReadOutcome::Failed: return fail(path.string() + " cannot be read (or is larger than 1 MiB)");
  }
  auto parsed = parse_baseline(text);
  if (!parsed) return fail(path.string() + ", " + parsed.error());
  return parsed;
}

Result<ProgramNeeds, std::string> read_program_needs(std::string_view elf) {
  const ElfBytes f(elf);
  if (!f.has(0, 64) || elf.substr(0, 4) != "\x7f" "ELF") return fail("it is not an ELF file");
  if (elf[4] != 2 || elf[5] != 1) return fail("it is not a 64-bit little-endian ELF file");
  const auto section_table = f.at<std::uint64_t>(0x28);
  const auto entry_size = f.at<std::uint16_t>(0x3a);
  const auto count = f.at<std::uint16_t>(0x3c);
  if (!section_table || !entry_size || !count || *count == 0 || *entry_size < 64 ||
      !f.has(*section_table, std::uint64_t{*entry_size} * *count)) {
    return fail("its section table is missing or lies outside the file");
  }
  std::vector<Section> sections;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint64_t at = *section_table + i * *entry_size;
    sections.push_back({*f.at<std::uint32_t>(at + 4), *f.at<std::uint64_t>(at + 0x18), *f.at<std::uint64_t>(at + 0x20),
                        *f.at<std::uint64_t>(at + 0x38), *f.at<std::uint32_t>(at + 0x28), *f.at<std::uint32_t>(at + 0x2c)});
  }
  // The string table a section links to.
  auto strings = [&](const Section& s) -> std::optional<Section> {
    if (s.link >= sections.size() || !f.has(sections[s.link].offset, sections[s.link].size)) return std::nullopt;
    return sections[s.link];
  };
  const std::string damaged = "its dynamic section or version needs are damaged";

  ProgramNeeds needs;
  for (const Section& s : sections) {
    if (s.type == kDynamic) {
      auto table = strings(s);
      if (!table || !f.has(s.offset, s.size) || s.size / 16 > kMaxEntries) return fail(damaged);
      for (std::uint64_t at = s.offset; at + 16 <= s.offset + s.size; at += 16) {
        const std::int64_t tag = *f.at<std::int64_t>(at);
        if (tag == 0) break;  // DT_NULL
        if (tag != kNeeded) continue;
        auto name = f.text(table->offset, table->size, *f.at<std::uint64_t>(at + 8));
        if (!name) return fail(damaged);
        needs.libraries.push_back(*name);
      }
    } else if (s.type == kVersionNeeds) {
      auto table = strings(s);
      if (!table || !f.has(s.offset, s.size) || s.info > kMaxEntries) return fail(damaged);
      // Elf64_Verneed: version, count, file, aux, next; Elf64_Vernaux: hash, flags, other, name, next.
      std::uint64_t need = s.offset;
      std::size_t walked = 0;
      for (std::uint32_t i = 0; i < s.info; ++i) {
        if (!f.has(need, 16) || need + 16 > s.offset + s.size) return fail(damaged);
        auto file = f.text(table->offset, table->size, *f.at<std::uint32_t>(need + 4));
        if (!file) return fail(damaged);
        std::uint64_t aux = need + *f.at<std::uint32_t>(need + 8);
        for (std::uint16_t j = 0, n = *f.at<std::uint16_t>(need + 2); j < n; ++j) {
          if (++walked > kMaxEntries || !f.has(aux, 16) || aux + 16 > s.offset + s.size) return fail(damaged);
          auto version = f.text(table->offset, table->size, *f.at<std::uint32_t>(aux + 8));
          if (!version) return fail(damaged);
          needs.versions.emplace_back(*file, *version);
          const std::uint32_t next_aux = *f.at<std::uint32_t>(aux + 12);
          if (next_aux == 0 && j + 1 < n) return fail(damaged);
          aux += next_aux;
        }
        const std::uint32_t next = *f.at<std::uint32_t>(need + 12);
        if (next == 0) break;
        need += next;
      }
    }
  }
  return needs;
}

Result<ProgramNeeds, std::string> read_program_needs(const std::filesystem::path& program) {
  std::string bytes;
  if (updater::read_small_file(program, updater::kMaxArchiveBytes, bytes) != updater::ReadOutcome::Read) {
    return fail(program.string() + " cannot be read");
  }
  auto needs = read_program_needs(std::string_view(bytes));
  if (!needs) return fail(program.string() + ": " + needs.error());
  return needs;
}

std::vector<std::string> outside_baseline(const ProgramNeeds& needs, const Baseline& baseline) {
  std::vector<std::string> outside;
  std::set<std::string> named;
  auto name = [&](std::string text) {
    if (named.insert(text).second) outside.push_back(std::move(text));
  };
  for (const std::string& library : needs.libraries) {
    if (!baseline.libraries.contains(library)) name(library);
  }
  for (const auto& [library, version] : needs.versions) {
    if (!version_allowed(version, baseline)) name(version + " (of " + library + ")");
  }
  return outside;
}

std::filesystem::path release_baseline_path(const std::filesystem::path& source) {
  return source / "release" / "baseline.txt";
}

Status add_baseline_file(const std::filesystem::path& source, std::map<std::string, std::string>& files) {
  const std::filesystem::path path = release_baseline_path(source);
  std::string text;
  switch (updater::read_small_file(path, 1 << 20, text)) {
    case updater::ReadOutcome::Read: break;
    case updater::ReadOutcome::Missing: return {};
    case updater::ReadOutcome::Failed: return fail(path.string() + " cannot be read (or is larger than 1 MiB)");
  }
  if (auto parsed = parse_baseline(text); !parsed) return fail("the portability baseline " + path.string() + ", " + parsed.error());
  files["baseline.txt"] = std::move(text);
  return {};
}

ProgramBuilder keeping_to_baseline(ProgramBuilder builder) {
  return [builder = std::move(builder)](const BuildRequest& request) -> Result<BuiltProgram, std::string> {
    auto built = builder(request);
    if (!built) return built;
    if (auto kept = check_program_baseline(built->path, release_baseline_path(request.source)); !kept) {
      return fail(kept.error());
    }
    return built;
  };
}

Status check_program_baseline(const std::filesystem::path& program, const std::filesystem::path& baseline_file) {
  auto baseline = read_baseline(baseline_file);
  if (!baseline) return fail("the portability baseline " + baseline.error());
  auto needs = read_program_needs(program);
  if (!needs) return fail(needs.error());
  const std::vector<std::string> outside = outside_baseline(*needs, *baseline);
  if (outside.empty()) return {};
  std::string list;
  for (const std::string& item : outside) list += (list.empty() ? "" : ", ") + item;
  return fail(program.string() + " needs what the portability baseline " + baseline_file.string() +
              " does not allow: " + list);
}

}  // namespace varnock::release
