// The image module: the one place that calls OpenImageIO. Built as vantorel_images.so and loaded
// at first use through preview/files/image_library.hpp.
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "preview/files/image_library.hpp"

namespace vantorel::preview {
namespace {

// Condenses the library's spec into the caller's own struct. The fourth field is the bytes of one
// channel value, so 1 for 8-bit data, 2 for 16-bit or half and 4 for float. The last field is true
// for half, float and double, which lets a caller tell a 2-byte half from a 2-byte integer.
ImageFormat format_of(const OIIO::ImageSpec& spec) {
    return ImageFormat{spec.width, spec.height, spec.nchannels, spec.format.size(),
                       spec.format.basetype == OIIO::TypeDesc::HALF || spec.format.basetype == OIIO::TypeDesc::FLOAT ||
                           spec.format.basetype == OIIO::TypeDesc::DOUBLE};
}

OIIO::TypeDesc type_desc(PixelType type) {
    switch (type) {
        case PixelType::u8: return OIIO::TypeDesc::UINT8;
        case PixelType::u16: return OIIO::TypeDesc::UINT16;
        case PixelType::f32: return OIIO::TypeDesc::FLOAT;
    }
    // Reached only for a value outside the enumerators. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point at a newly added pixel type.
    return OIIO::TypeDesc::UINT8;
}

// A temporary copy of encoded bytes for a reader that cannot read from memory; removed when dropped.
class TempImageFile {
public:
    // Creates the file, copies all the bytes into it and closes it before returning, so a reader
    // that opens the path finds the complete contents. Every failure comes back as the system's
    // message. Empty input gives an empty file.
    static std::expected<std::unique_ptr<TempImageFile>, std::string> write(std::span<const std::uint8_t> bytes) {
        // Not const: mkstemp overwrites the six X characters in place with the name it chose, and
        // that finished name is what the object keeps.
        std::string pattern = (std::filesystem::temp_directory_path() / "vantorel-image-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
        // Built as soon as the file exists, so each error return below removes it through the
        // destructor. The constructor is private, which rules out make_unique here.
        auto file = std::unique_ptr<TempImageFile>(new TempImageFile(pattern));
        std::size_t done = 0;
        while (done < bytes.size()) {
            // A write may take only part of the data. If 6 of 10 bytes are accepted, the next
            // round starts at offset 6 and asks for the remaining 4.
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            // Interrupted by a signal before anything was written: the same range is tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Copied before the close, which may change errno.
                const std::string why = std::strerror(errno);
                ::close(fd);
                return std::unexpected(why);
            }
            done += static_cast<std::size_t>(n);
        }
        // Some file systems report a failed write only at close, so the copy counts as complete
        // only once this succeeds.
        if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
        return file;
    }
    ~TempImageFile() {
        std::error_code ignored;  // a leftover in the temporary folder harms nothing
        std::filesystem::remove(path_, ignored);
    }
    // Not copyable: two owners of one path would mean that the first one destroyed removes the
    // file under the other.
    TempImageFile(const TempImageFile&) = delete;
    TempImageFile& operator=(const TempImageFile&) = delete;
    const std::string& path() const { return path_; }

private:
    explicit TempImageFile(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// An opened image together with whatever its bytes come from. A file opened by path needs no
// backing object, while an image from memory brings either a memory reader or a temporary file.
// Members are destroyed in reverse order of declaration, so the input goes first and its source
// after it. Keep the input declared last of the three.
class OiioReader final : public ImageReader {
public:
    OiioReader(std::unique_ptr<OIIO::ImageInput> input, ImageFormat format,
               std::unique_ptr<OIIO::Filesystem::IOMemReader> memory = nullptr,
               std::unique_ptr<TempImageFile> temp = nullptr)
        : temp_(std::move(temp)), memory_(std::move(memory)), input_(std::move(input)), format_(format) {}

    const ImageFormat& format() const override { return format_; }

    // The 8-bit case of read_pixels, so both share one path for conversion and errors.
    std::expected<void, std::string> read_u8(int channels, std::uint8_t* out) override {
        return read_pixels(PixelType::u8, channels, out);
    }

    // Reads the first `channels` channels of the top level, converted by the library to the asked
    // type. The values are packed without gaps, so `out` needs room for width × height × channels
    // values: a 100×50 image read as three f32 channels takes 15,000 floats, or 60,000 bytes.
    std::expected<void, std::string> read_pixels(PixelType type, int channels, void* out) override {
        if (!input_->read_image(0, 0, 0, channels, type_desc(type), out)) return std::unexpected(input_->geterror());
        return {};
    }

    // Lists the levels from the largest down, so an index into the result is the level number
    // read_level_float takes. The top level comes from the stored format, so the list has at least
    // one entry even for a file without a MIP chain.
    std::vector<ImageLevelSize> level_sizes() override {
        std::vector<ImageLevelSize> sizes{{format_.width, format_.height}};
        // A MIP chain halves down to one pixel: 32 levels cover every side an int can hold.
        for (int level = 1; level < 32; ++level) {
            // Asking for a level that does not exist gives a spec of unknown type, which ends the
            // list. An 8×4 image with a full chain gives 8×4, 4×2, 2×1 and 1×1, and the loop stops
            // at level 4.
            const OIIO::ImageSpec dimensions = input_->spec_dimensions(0, level);
            if (dimensions.format == OIIO::TypeUnknown || dimensions.width <= 0 || dimensions.height <= 0) break;
            sizes.push_back({dimensions.width, dimensions.height});
        }
        return sizes;
    }

    // Like read_pixels, but for a chosen level and always as float. `out` must be sized from that
    // level's entry in level_sizes, not from format(), which describes the top level.
    std::expected<void, std::string> read_level_float(int level, int channels, float* out) override {
        if (!input_->read_image(0, level, 0, channels, OIIO::TypeDesc::FLOAT, out))
            return std::unexpected(input_->geterror());
        return {};
    }

private:
    std::unique_ptr<TempImageFile> temp_;                    // outlives the reader that reads it
    std::unique_ptr<OIIO::Filesystem::IOMemReader> memory_;  // outlives the reader that uses it
    std::unique_ptr<OIIO::ImageInput> input_;
    ImageFormat format_;
};

OIIO::ImageSpec u8_spec(int width, int height, int channels) {
    return OIIO::ImageSpec(width, height, channels, OIIO::TypeDesc::UINT8);
}

// Keeps no state of its own: each call creates the reader, writer or buffer it needs. Errors
// raised before such an object exists are taken from the library's global geterror, later ones
// mostly from the object itself.
class OiioLibrary final : public ImageLibrary {
public:
    // Passes no configuration, unlike the two openers for memory, so alpha arrives by the
    // library's default, which premultiplies formats that store it straight.
    std::expected<std::unique_ptr<ImageReader>, std::string> open_file(const std::filesystem::path& path) override {
        auto input = OIIO::ImageInput::open(path.string());
        if (!input) return std::unexpected(OIIO::geterror());
        const ImageFormat format = format_of(input->spec());
        return std::make_unique<OiioReader>(std::move(input), format);
    }

    std::expected<std::unique_ptr<ImageReader>, std::string> open_png(std::span<const std::uint8_t> png) override {
        // The memory reader refers to the caller's bytes without copying them, so they must stay
        // alive and unchanged for as long as the returned reader is used. The cast only satisfies
        // the constructor's parameter type, as nothing is written through it.
        auto memory =
            std::make_unique<OIIO::Filesystem::IOMemReader>(const_cast<std::uint8_t*>(png.data()), png.size());
        auto input = OIIO::ImageInput::create("png");
        if (!input) return std::unexpected(OIIO::geterror());
        input->set_ioproxy(memory.get());
        OIIO::ImageSpec config;
        void* proxy = memory.get();
        // A pointer attribute is passed by the address of the variable holding it, hence `&proxy`
        // rather than `proxy`. The library copies the pointer value into the config.
        config.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxy);
        // The pixels as stored (straight alpha); the reader would premultiply them otherwise.
        config.attribute("oiio:UnassociatedAlpha", 1);
        OIIO::ImageSpec format;
        // The name is only a label here: the bytes come from the proxy, and no file of that name
        // is read.
        if (!input->open("image.png", format, config)) return std::unexpected(input->geterror());
        return std::make_unique<OiioReader>(std::move(input), format_of(format), std::move(memory));
    }

    // Opens encoded bytes of a named format by one of two routes. Readers that accept an I/O proxy
    // read the span directly, and the others get a temporary file. On the proxy route the caller
    // must keep the bytes alive while the reader is in use; on the file route they are needed only
    // during this call.
    std::expected<std::unique_ptr<ImageReader>, std::string> open_memory(std::span<const std::uint8_t> bytes,
                                                                       std::string_view format_name) override {
        auto input = OIIO::ImageInput::create(std::string(format_name));
        if (!input) return std::unexpected(OIIO::geterror());
        OIIO::ImageSpec config;
        // The pixels as stored (straight alpha); the reader would premultiply them otherwise.
        config.attribute("oiio:UnassociatedAlpha", 1);
        OIIO::ImageSpec format;
        if (!input->supports("ioproxy")) {
            auto temp = TempImageFile::write(bytes);
            if (!temp) return std::unexpected(std::move(temp.error()));
            if (!input->open((*temp)->path(), format, config)) return std::unexpected(input->geterror());
            // The temporary file moves into the reader because pixels are decoded after this
            // returns, from a file that must still exist by then.
            return std::make_unique<OiioReader>(std::move(input), format_of(format), nullptr, std::move(*temp));
        }
        auto memory =
            std::make_unique<OIIO::Filesystem::IOMemReader>(const_cast<std::uint8_t*>(bytes.data()), bytes.size());
        input->set_ioproxy(memory.get());
        void* proxy = memory.get();
        config.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxy);
        if (!input->open("image", format, config)) return std::unexpected(input->geterror());
        return std::make_unique<OiioReader>(std::move(input), format_of(format), std::move(memory));
    }

    std::expected<void, std::string> write_pixels(const std::filesystem::path& path, std::string_view format_name,
                                                  int width, int height, int channels, PixelType type,
                                                  const void* pixels) override {
        // The one type serves both as the layout of `pixels` and as the type asked for in the
        // file.
        return write_image(path, format_name, OIIO::ImageSpec(width, height, channels, type_desc(type)), pixels);
    }

    std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view format_name,
                                                int width, int height, int channels, const std::uint8_t* pixels,
                                                std::string_view compression) override {
        OIIO::ImageSpec format = u8_spec(width, height, channels);
        // Set only when given, so that without it the writer keeps its own default.
        if (!compression.empty()) format.attribute("Compression", std::string(compression));
        return write_image(path, format_name, format, pixels);
    }

    // Takes float pixels and stores them in the type named by the options, the library converting
    // on the way. There are two routes: a tiled texture with MIP levels, or a plain single-level
    // image.
    std::expected<void, std::string> write_float_file(const std::filesystem::path& path, std::string_view format_name,
                                                      int width, int height, int channels, const float* pixels,
                                                      const FloatFileOptions& options) override {
        const OIIO::TypeDesc stored(options.stored_type);
        // A stride of 0 makes every row start at the same address, so the first row is repeated
        // down the whole image and `pixels` need hold only width × channels floats. AutoStride is
        // a separate marker value, not 0, and means tightly packed rows.
        const OIIO::stride_t row_stride = options.repeat_first_row ? 0 : OIIO::AutoStride;
        if (options.mip_levels) {
            OIIO::ImageBuf picture(OIIO::ImageSpec(width, height, channels, OIIO::TypeDesc::FLOAT));
            // make_texture takes an image buffer, so the pixels are copied into one first. The
            // stride is applied here, which means a repeated row is already spread over the full
            // height when the levels are built.
            if (!picture.set_pixels(OIIO::ROI::All(), OIIO::TypeDesc::FLOAT, pixels, OIIO::AutoStride, row_stride))
                return std::unexpected(picture.geterror());
            OIIO::ImageSpec config;
            config.tile_width = 64;
            config.tile_height = 64;
            config.tile_depth = 1;
            config.format = stored;
            // Names the output format outright, so it does not depend on the extension of the
            // path.
            config.attribute("maketx:fileformatname", std::string(format_name));
            if (!options.compression.empty()) config.attribute("compression", std::string(options.compression));
            if (!OIIO::ImageBufAlgo::make_texture(OIIO::ImageBufAlgo::MakeTxTexture, picture, path.string(), config))
                return std::unexpected(OIIO::geterror());
            return {};
        }
        auto output = OIIO::ImageOutput::create(std::string(format_name));
        if (!output) return std::unexpected(OIIO::geterror());
        OIIO::ImageSpec format(width, height, channels, stored);
        if (!options.compression.empty()) format.attribute("compression", std::string(options.compression));
        if (!output->open(path.string(), format)) return std::unexpected(output->geterror());
        if (!output->write_image(OIIO::TypeDesc::FLOAT, pixels, OIIO::AutoStride, row_stride)) {
            // Fetched before the close, which could put another error in its place.
            std::string message = output->geterror();
            output->close();
            return std::unexpected(std::move(message));
        }
        // Writers may hold back data until they close, so a failure here means the file is
        // incomplete.
        if (!output->close()) return std::unexpected(output->geterror());
        return {};
    }

    std::expected<std::vector<std::uint8_t>, std::string> encode_png(int width, int height, int channels,
                                                                     const std::uint8_t* pixels) override {
        std::vector<unsigned char> bytes;
        // Appends what the writer produces to `bytes`. Both are declared before the output, so
        // they are destroyed after it and the writer never holds a dangling proxy.
        OIIO::Filesystem::IOVecOutput memory(bytes);
        auto output = OIIO::ImageOutput::create("png");
        if (!output) return std::unexpected(OIIO::geterror());
        output->set_ioproxy(&memory);
        OIIO::ImageSpec format = u8_spec(width, height, channels);
        void* proxy = &memory;
        format.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxy);
        // The pixels are straight alpha already; the writer must not divide them again.
        format.attribute("oiio:UnassociatedAlpha", 1);
        if (!output->open("image.png", format)) return std::unexpected(output->geterror());
        if (!output->write_image(OIIO::TypeDesc::UINT8, pixels)) return std::unexpected(output->geterror());
        // The PNG is complete only after the close, so `bytes` is not read before it.
        if (!output->close()) return std::unexpected(output->geterror());
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }

    std::expected<std::vector<std::uint8_t>, std::string> resize_u8(int width, int height, int channels,
                                                                    const std::uint8_t* pixels, int target_width,
                                                                    int target_height, std::string_view filter,
                                                                    float filter_width) override {
        // Wraps the caller's pixels without copying them. The resize only reads its source, which
        // is why the cast from const is acceptable.
        const OIIO::ImageBuf source(u8_spec(width, height, channels), const_cast<std::uint8_t*>(pixels));
        // Allocated at the target size beforehand: the resize fills the region this buffer already
        // has, and so takes its scale from the two sizes.
        OIIO::ImageBuf scaled(u8_spec(target_width, target_height, channels));
        if (!OIIO::ImageBufAlgo::resize(scaled, source, filter, filter_width)) return std::unexpected(scaled.geterror());
        // The cast comes first so that the whole product is computed in size_t: 50,000 × 50,000 ×
        // 3 is 7.5 billion, far beyond an int.
        std::vector<std::uint8_t> out(static_cast<std::size_t>(target_width) * target_height * channels);
        if (!scaled.get_pixels(OIIO::ROI::All(), OIIO::TypeDesc::UINT8, out.data()))
            return std::unexpected(scaled.geterror());
        return out;
    }

    std::expected<std::vector<float>, std::string> resize_float(int width, int height, int channels,
                                                                const float* pixels, int target_width,
                                                                int target_height, std::string_view filter,
                                                                float filter_width) override {
        // Unlike resize_u8, this copies the pixels into a buffer of its own.
        OIIO::ImageBuf in(OIIO::ImageSpec(width, height, channels, OIIO::TypeDesc::FLOAT));
        if (!in.set_pixels(OIIO::ROI::All(), OIIO::TypeDesc::FLOAT, pixels)) return std::unexpected(in.geterror());
        // Begin and end pairs for x, y, z and channels, each end exclusive. The result buffer is
        // created by the resize, so this region is what tells it the target size; for 200×100 RGB
        // it is 0–200, 0–100, 0–1 and 0–3.
        const OIIO::ROI roi(0, target_width, 0, target_height, 0, 1, 0, channels);
        OIIO::ImageBuf out = OIIO::ImageBufAlgo::resize(in, filter, filter_width, roi);
        if (out.has_error()) return std::unexpected(out.geterror());
        std::vector<float> resized(static_cast<std::size_t>(target_width) * target_height * channels);
        if (!out.get_pixels(roi, OIIO::TypeDesc::FLOAT, resized.data())) return std::unexpected(out.geterror());
        return resized;
    }

private:
    // The pixels, in the spec's data type, written as a file of the named format, in place.
    static std::expected<void, std::string> write_image(const std::filesystem::path& path,
                                                        std::string_view format_name, const OIIO::ImageSpec& format,
                                                        const void* pixels) {
        // The format is chosen by name, so the extension of the path does not decide it.
        auto output = OIIO::ImageOutput::create(std::string(format_name));
        if (!output) return std::unexpected(OIIO::geterror());
        if (!output->open(path.string(), format)) return std::unexpected(output->geterror());
        // The spec's own type also describes the memory behind `pixels`, so a caller must build
        // the spec with the type its data really has.
        if (!output->write_image(format.format, pixels)) {
            std::string message = output->geterror();
            output->close();
            return std::unexpected(std::move(message));
        }
        if (!output->close()) return std::unexpected(output->geterror());
        return {};
    }
};

}  // namespace
}  // namespace vantorel::preview

// C linkage keeps the symbol name unmangled, and default visibility exports it even when the
// module is built with hidden symbols, so it can be looked up by this plain name. The library
// object is created on the first call, which C++ makes thread-safe, and later calls return the
// same one.
extern "C" __attribute__((visibility("default"))) vantorel::preview::ImageLibrary& vantorel_image_library() {
    static vantorel::preview::OiioLibrary library;
    return library;
}
