/*
 * Builds small media files in memory and places one sample at a time in the folder it is given.
 * The PNG is a constant, the WAV and GLB are assembled on first use and kept for the rest of the
 * process, and the video is decoded from Base64 text. Staging prefers a user's file to generated
 * bytes and names both by the same pattern. It answers the file name, which a workflow input can
 * hold, together with the full path.
 */
#include "workflow_probe/smoke_samples.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/base64_text.hpp"
#include "base/file_io.hpp"
#include "base/pending_temp_file.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::workflow_probe {

namespace fs = std::filesystem;

namespace {

// Writes the lowest byte first whatever the host's own byte order, as both RIFF and GLB require.
// 8000 is 0x1F40 and becomes 40 1F 00 00.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>(value >> 8));
}
// Stores the float's bit pattern, not its rounded value: 1.0 is 0x3F800000 and becomes 00 00 80
// 3F.
void put_f32(std::string& out, float value) { put_u32(out, std::bit_cast<std::uint32_t>(value)); }

std::string make_wav() {
    std::string out = "RIFF";
    // The RIFF size counts everything after this field: 4 for "WAVE", 8 + 16 for the format chunk
    // and 8 + 80 for the data chunk make 116. It must change together with the number of samples.
    put_u32(out, 116);
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 1);     // PCM
    put_u16(out, 1);     // mono
    put_u32(out, 8000);  // samples per second
    put_u32(out, 8000);  // bytes per second
    put_u16(out, 1);     // block alignment
    put_u16(out, 8);     // bits per sample
    out += "data";
    put_u32(out, 80);
    // Unsigned 8-bit audio has its middle at 0x80, so these 80 samples are silence; at 8000 per
    // second they last 10 ms.
    out.append(80, static_cast<char>(0x80));
    return out;
}

std::string make_glb() {
    std::string json(sample_glb_json);
    // The JSON text is 485 bytes long, and three spaces bring it to 488, which is 4 × 122. The
    // count is fixed, so an edit of the text that changes its length needs another padding.
    json.append(3, ' ');  // padding to a multiple of four
    std::string bin;
    // The order and sizes here must agree with the JSON's buffer views: nine floats fill bytes 0
    // to 35, and the three indices follow at offset 36 with 6 bytes.
    for (const auto& vertex : std::array<std::array<float, 3>, 3>{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}) {
        for (const float coordinate : vertex) put_f32(bin, coordinate);
    }
    for (const std::uint16_t index : {0, 1, 2}) put_u16(bin, index);
    // Two zero bytes take the 42 bytes of data to 44, a multiple of four and the byteLength that
    // the JSON states.
    bin.append(2, '\0');
    std::string out = "glTF";
    put_u32(out, 2);
    // The total covers the 12-byte header and both chunks, each with 8 bytes for its length and
    // type: 12 + 8 + 488 + 8 + 44 = 560.
    put_u32(out, static_cast<std::uint32_t>(12 + 8 + json.size() + 8 + bin.size()));
    put_u32(out, static_cast<std::uint32_t>(json.size()));
    out += "JSON";
    out += json;
    put_u32(out, static_cast<std::uint32_t>(bin.size()));
    // The explicit length keeps the closing zero byte. As a plain literal only three characters
    // would be added, and the data after them would be shifted by one.
    out += std::string_view("BIN\0", 4);
    out += bin;
    return out;
}

// The user file's extension: trimmed, leading dots removed; the default when none is left or it
// is not UTF-8 text.
std::string sample_extension(const std::optional<fs::path>& user_file, std::string_view default_extension) {
    if (!user_file) return std::string(default_extension);
    // Only the part from the last dot counts: "clip.tar.GZ" gives "GZ", with its letter case kept,
    // while "clip" and "clip." both end at the default.
    const std::string extension = user_file->extension().string();
    if (!platform::is_valid_utf8(extension)) return std::string(default_extension);
    std::string_view text = platform::trim_unicode(extension);
    while (text.starts_with('.')) text.remove_prefix(1);
    if (text.empty()) return std::string(default_extension);
    return std::string(text);
}

}  // namespace

const std::string_view sample_glb_json =
    R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
    R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}],"buffers":[{"byteLength":44}],)"
    R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36,"target":34962},)"
    R"({"buffer":0,"byteOffset":36,"byteLength":6,"target":34963}],)"
    R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","max":[1,1,0],"min":[0,0,0]},)"
    R"({"bufferView":1,"componentType":5123,"count":3,"type":"SCALAR"}]})";

// Made once with FFmpeg's libraries (one intra frame from the mpeg4 encoder, bit-exact mode, in
// the mp4 muxer), its "free" box widened to bring the file to 896 bytes.
const std::string_view sample_mp4_base64 =
    "AAAAHGZ0eXBpc29tAAACAGlzb21pc28ybXA0MQAAAD1mcmVlAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAsbWRhdAAAAbMAEAcAAAG2EwOwT6sA8FuMFYB4LcPCsA8FuMFYB4Lf3wAAAvttb292AAAAbG12aGQA"
    "AAAAAAAAAAAAAAAAAAPoAAAA+gABAAABAAAAAAAAAAAAAAAAAQAAAAAAAAAAAAAAAAAAAAEAAAAAAAAAAAAAAAAAAEAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAACAAACSnRyYWsAAABcdGtoZAAAAAMAAAAAAAAAAAAAAAEAAAAAAAAA+gAAAAAAAAAAAAAA"
    "AAAAAAAAAQAAAAAAAAAAAAAAAAAAAAEAAAAAAAAAAAAAAAAAAEAAAAAAEAAAABAAAAAAACRlZHRzAAAAHGVsc3QAAAAAAAAAAQAA"
    "APoAAAAAAAEAAAAAAcJtZGlhAAAAIG1kaGQAAAAAAAAAAAAAAAAAAEAAAAAQAFXEAAAAAAAtaGRscgAAAAAAAAAAdmlkZQAAAAAA"
    "AAAAAAAAAFZpZGVvSGFuZGxlcgAAAAFtbWluZgAAABR2bWhkAAAAAQAAAAAAAAAAAAAAJGRpbmYAAAAcZHJlZgAAAAAAAAABAAAA"
    "DHVybCAAAAABAAABLXN0YmwAAADJc3RzZAAAAAAAAAABAAAAuW1wNHYAAAAAAAAAAQAAAAAAAAAAAAAAAAAAAAAAEAAQAEgAAABI"
    "AAAAAAAAAAEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAY//8AAABPZXNkcwAAAAADgICAPgABAASAgIAwIBEAAAAA"
    "Aw1AAAAEgAWAgIAeAAABsAEAAAG1iRMAAAEAAAABIADEjYgAJQCEAhRjBoCAgAECAAAAFGJ0cnQAAAAAAAMNQAAABIAAAAAYc3R0"
    "cwAAAAAAAAABAAAAAQAAEAAAAAAcc3RzYwAAAAAAAAABAAAAAQAAAAEAAAABAAAAFHN0c3oAAAAAAAAAJAAAAAEAAAAUc3RjbwAA"
    "AAAAAAABAAAAYQAAAD11ZHRhAAAANW1ldGEAAAAAAAAAIWhkbHIAAAAAAAAAAG1kaXJhcHBsAAAAAAAAAAAAAAAACGlsc3Q=";

// The length is passed explicitly because the data contains zero bytes, and a view made from the
// bare literal would end at the first of them.
std::string_view sample_png_bytes() {
    // The IDAT holds a 10-byte zlib stream (fixed Huffman codes) of the one scanline 00 00 00 00 00.
    static constexpr std::string_view png{
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01"
        "\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0a\x49\x44\x41\x54\x78\x01\x63\x00\x01\x00\x00"
        "\x05\x00\x01\x36\xd0\x88\xdd\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
        67};
    return png;
}

// The string is a static local, built once at the first call, so the returned view stays valid for
// later callers.
std::string_view sample_wav_bytes() {
    static const std::string wav = make_wav();
    return wav;
}

std::string_view sample_glb_bytes() {
    static const std::string glb = make_glb();
    return glb;
}

// The decoder's own error is dropped; every failure gives the same message.
std::expected<std::string, std::string> decode_video_sample(std::string_view base64) {
    auto bytes = base::decode_base64_strict(base64);
    if (!bytes) return std::unexpected(std::string("无法准备视频样本：Base64 文本无效。"));
    return std::move(*bytes);
}

// A user's file takes precedence, and `generated` is then not looked at. With neither of them the
// call fails, though the folder has been created by that time.
std::expected<StagedSample, std::string> stage_sample(const fs::path& input_dir, std::string_view kind,
                                                      const std::optional<fs::path>& user_file, std::uint64_t stamp,
                                                      std::string_view default_extension,
                                                      std::optional<std::string_view> generated) {
    std::error_code error;
    fs::create_directories(input_dir, error);
    if (error) return std::unexpected(fmt::format("无法创建 ComfyUI input 目录：{}", base::error_text(error)));
    StagedSample staged;
    // The kind is part of the name, so samples sharing a stamp and an extension do not collide:
    // stamp 1700 with kind "image" and "png" gives "vantorel-workflow-smoke-1700-image.png".
    staged.file_name =
        fmt::format("vantorel-workflow-smoke-{}-{}.{}", stamp, kind, sample_extension(user_file, default_extension));
    staged.path = input_dir / staged.file_name;
    if (user_file) {
        const fs::file_status status = fs::status(*user_file, error);
        if (error) return std::unexpected(fmt::format("无法读取 {} 样本：{}", kind, base::error_text(error)));
        // The status follows symbolic links, so a link to a regular file is accepted, while a
        // folder or a device is refused before its size is asked for.
        if (!fs::is_regular_file(status)) return std::unexpected(fmt::format("{} 样本不是文件。", kind));
        const std::uintmax_t size = fs::file_size(*user_file, error);
        if (error) return std::unexpected(fmt::format("无法读取 {} 样本：{}", kind, base::error_text(error)));
        // A file of exactly the limit still passes.
        if (size > max_user_sample_bytes) return std::unexpected(fmt::format("{} 样本超过允许的文件大小。", kind));
        // Without the overwrite option, a file already present under this name would make the copy
        // fail.
        fs::copy_file(*user_file, staged.path, fs::copy_options::overwrite_existing, error);
        if (error) {
            return std::unexpected(fmt::format("无法复制 {} 样本到 ComfyUI input：{}", kind, base::error_text(error)));
        }
        return staged;
    }
    if (!generated) return std::unexpected(fmt::format("没有可用的 {} 样本。", kind));
    if (auto written = base::write_file_atomically(staged.path, *generated); !written) {
        return std::unexpected(fmt::format("无法写入 {} 样本：{}", kind, written.error()));
    }
    return staged;
}

}  // namespace vantorel::workflow_probe
