#include "app/frontend_assets.hpp"

#include <brotli/decode.h>

namespace vantorel::app {

std::expected<FrontendFile, std::string> read_frontend_file(platform::FileTable table, std::string_view path) {
    for (const auto& file : table) {
        if (file.path != path) continue;
        FrontendFile out{std::string(file.media_type), {}};
        BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        if (!state) return std::unexpected(std::string("cannot decompress ") + std::string(path));
        const std::uint8_t* next_in = file.compressed.data();
        std::size_t available_in = file.compressed.size();
        BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            std::uint8_t buffer[16384];
            std::uint8_t* next_out = buffer;
            std::size_t available_out = sizeof buffer;
            result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
            out.bytes.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        }
        BrotliDecoderDestroyInstance(state);
        if (result != BROTLI_DECODER_RESULT_SUCCESS)
            return std::unexpected(std::string("cannot decompress ") + std::string(path));
        return out;
    }
    return std::unexpected("not found: " + std::string(path));
}

}  // namespace vantorel::app
