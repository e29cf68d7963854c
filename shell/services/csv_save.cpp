/*
 * Implements save_csv: csv_file_name turns the page's suggestion into a file name, save_csv checks
 * the size and finds the owning window, and save_csv_blocking, run on its own thread by
 * run_blocking_job, asks for the path and replaces the file.
 */
#include "services/csv_save.h"

#include <variant>

#include "services/blocking_job.h"
#include "services/file_save.h"
#include "services/unicode_text.h"

namespace varnock::services {

std::string csv_file_name(std::string_view suggested) {
  // Only the part after the last forward or back slash is kept, so "reports/Q1.csv" becomes
  // "Q1.csv".
  const auto cut = suggested.find_last_of("/\\");
  std::u32string name = decode_utf8(cut == std::string_view::npos ? suggested : suggested.substr(cut + 1));

  std::size_t begin = 0, end = name.size();
  while (begin < end && is_white_space(name[begin])) ++begin;
  while (end > begin && is_white_space(name[end - 1])) --end;

  std::u32string kept;
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = name[i];
    // Colons and control characters (U+0000 to U+001F, U+007F to U+009F) are dropped, not
    // replaced.
    if (c == U':' || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    kept.push_back(c);
  }
  if (kept.size() > kMaxCsvNameChars) kept.resize(kMaxCsvNameChars);
  // Checked last, so a name of only blanks, colons or control characters falls back too.
  if (kept.empty() || kept == U"." || kept == U"..") return "export.csv";

  std::string result = encode_utf8(kept);
  std::string tail = result.size() >= 4 ? result.substr(result.size() - 4) : result;
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const bool has_extension = tail == ".csv";
  // ".csv" is four ASCII characters, so four code points off kept equal four bytes off result; a
  // matched extension keeps its own case.
  std::u32string stem = has_extension ? kept.substr(0, kept.size() - 4) : kept;
  std::string extension = has_extension ? result.substr(result.size() - 4) : std::string(".csv");
  // 180 characters of a script written in three or four bytes each are more than a file system
  // takes: the stem loses whole characters until the name fits, and the extension stays.
  std::size_t bytes = result.size() - (has_extension ? 4 : 0) + 4;
  // Example: 180 three-byte characters plus ".csv" make 544 bytes; the stem sheds 97 characters of
  // 3 bytes each, leaving 83 and 253 bytes in all.
  while (bytes > kMaxFileNameBytes && !stem.empty()) {
    bytes -= encode_utf8(std::u32string(1, stem.back())).size();
    stem.pop_back();
  }
  return encode_utf8(stem) + extension;
}

Result<bool, std::string> save_csv_blocking(void* owner, const std::string& file_name, std::string text) {
  SaveDialogOutcome outcome = save_with_dialog(owner, file_name);
  if (auto* failed = std::get_if<SaveFailed>(&outcome)) return fail(std::move(failed->text));
  if (std::holds_alternative<SaveCancelled>(outcome)) return false;
  const auto& path = std::get<std::filesystem::path>(outcome);
  if (Status written = write_file_replacing(path, text); !written) {
    return fail("The CSV could not be saved: " + written.error());
  }
  return true;
}

Result<bool, std::string> save_csv(const platform::AppHandle& app, std::string_view filename, std::string text) {
  if (text.size() > kMaxCsvBytes) return fail("The CSV is too large to save.");
  std::string file_name = csv_file_name(filename);
  // Without an application or a "main" window the owner stays null and the dialog opens unowned.
  void* owner = nullptr;
  if (app) {
    if (auto main = app->window("main")) owner = main->native_handle();
  }
  auto job = run_blocking_job([owner, file_name = std::move(file_name), text = std::move(text)]() mutable {
    return save_csv_blocking(owner, file_name, std::move(text));
  });
  if (!job) return fail("The CSV save job failed: " + job.error());
  return std::move(job.value());
}

}  // namespace varnock::services
