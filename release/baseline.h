#pragma once
// The portability baseline of a Linux release (release/baseline.txt says what it holds and why):
// its reader, what a program needs of the system as its ELF file says, and the check of one
// against the other.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "release/publish.h"

namespace varnock::release {

struct Baseline {
  std::vector<std::string> systems;
  std::map<std::string, std::vector<std::string>> libraries;  // soname: a package for each system
  std::map<std::string, std::vector<std::string>> commands;   // program: a package for each system
  std::map<std::string, std::vector<unsigned>> versions;      // prefix: the newest allowed
};

// The file's entries, or the first line that is not one.
Result<Baseline, std::string> parse_baseline(std::string_view text);
Result<Baseline, std::string> read_baseline(const std::filesystem::path& path);

// What a dynamically linked program asks of the loader: its libraries (DT_NEEDED) and each symbol
// version it needs, with the library that must define it.
struct ProgramNeeds {
  std::vector<std::string> libraries;
  std::vector<std::pair<std::string, std::string>> versions;  // (library, version name)
};
// Read from the ELF file itself (64-bit little-endian), every offset checked against the file.
Result<ProgramNeeds, std::string> read_program_needs(std::string_view elf);
Result<ProgramNeeds, std::string> read_program_needs(const std::filesystem::path& program);

// Each need the baseline does not allow, named: "libbz2.so.1.0" for a library, "GLIBC_2.36 (of
// libc.so.6)" for a symbol version. Empty when the program keeps to the baseline.
std::vector<std::string> outside_baseline(const ProgramNeeds& needs, const Baseline& baseline);

// Where a source tree keeps its baseline.
std::filesystem::path release_baseline_path(const std::filesystem::path& source);
// A release carries the baseline beside its install step, which names the packages of a missing
// library from it: added to the archive's files when the tree has one (a tree without one builds no
// release, see build_release_program).
Status add_baseline_file(const std::filesystem::path& source, std::map<std::string, std::string>& files);

// The program against the baseline file: an error names the file and every need outside it.
Status check_program_baseline(const std::filesystem::path& program, const std::filesystem::path& baseline_file);

// `builder`, whose program must then keep to the source tree's baseline: a program that would not
// load on every desktop the release is for is refused, each need outside the baseline named,
// before anything is written to the site.
ProgramBuilder keeping_to_baseline(ProgramBuilder builder);

}  // namespace varnock::release
