#pragma once
// The scan at the heart of reading JSON strings, shared by the strict reader and the envelope reader.

namespace varnock {

// Where a run of plain string characters starting at `p` ends: at the first quote, backslash,
// control character or non-ASCII byte, or at `end`.
const char* json_plain_run_end(const char* p, const char* end);

}  // namespace varnock
