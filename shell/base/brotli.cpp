#include "base/brotli.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace varnock {

std::optional<std::string> brotli_decompress(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::string out;
  out.resize(std::max<std::size_t>(stream.size(), 64));
  std::size_t total = 0;
  std::size_t avail_in = stream.size();
  auto next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  for (;;) {
    std::size_t avail_out = out.size() - total;
    auto next_out = reinterpret_cast<std::uint8_t*>(out.data()) + total;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    total = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return std::nullopt;  // bytes after the end of the stream
      out.resize(total);
      return out;
    }
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;  // damaged or truncated
    out.resize(out.size() * 2);
  }
}

}  // namespace varnock
