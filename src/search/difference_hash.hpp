// The difference hash of a picture: the picture resized to 9 × 8 with the triangle (bilinear)
// filter, made grey, and each value compared with its right neighbour; the look-alike phase of the
// duplicate check compares pictures by it and by their aspect ratio.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace vantorel::search {

// The difference hash of a picture and its aspect ratio.
struct ImageFingerprint {
    std::uint64_t hash = 0;
    float ratio = 1.0f;
};

// The 64-bit difference hash of a 9 × 8 grey picture (rows top to bottom): bit 8r + c is set when
// the value at column c of row r is greater than the one at column c + 1.
std::uint64_t difference_hash_of_grey(const std::uint8_t (&grey)[72]);

// Width / height in single precision, a zero side counted as 1.
float image_aspect_ratio(int width, int height);

// The 9 × 8 samples (`channels` values each, rows top to bottom) that the triangle (bilinear)
// filter resizes 8-bit pixels to: what the difference hash below is made from.
std::vector<float> difference_hash_samples(int width, int height, int channels, const std::uint8_t* pixels);

// The difference hash of 8-bit pixels (`channels` values each, rows top to bottom): resized to
// 9 × 8 with the triangle filter, then grey (Rec. 709 luma of R, G and B when there are three
// channels or more, else the first value).
std::uint64_t difference_hash_of_pixels(int width, int height, int channels, const std::uint8_t* pixels);

// The same resize and hash taking the source rows one at a time, top to bottom, so that a picture
// never has to be held whole: each row is added into the output rows whose filter covers it as it
// comes, in the order and with the operations of the resize of a whole picture.
class DifferenceHashRows {
public:
    // `width` × `height` pixels of `channels` values (each at least 1).
    DifferenceHashRows(int width, int height, int channels);

    // The next source row (width × channels values); rows past the last are ignored.
    void add_row(const std::uint8_t* row);

    // Once every row is added: the 9 × 8 samples, and the hash of them.
    std::vector<float> samples() const;
    std::uint64_t hash() const;

private:
    // For each output sample of one axis: its first input sample and the normalised weights from there.
    struct Taps {
        std::vector<int> first;
        std::vector<std::vector<float>> weights;
    };
    static Taps triangle_taps(int in, int out);

    int channels_;
    std::size_t stride_;
    Taps rows_;
    Taps columns_;
    std::vector<float> tall_;  // 8 rows of the source's width, filtered down the columns
    int next_ = 0;
    int height_;
    int low_ = 0;   // the output rows covering the next source row are [low_, high_)
    int high_ = 0;
};

// The bytes of decoded pixels the picture jobs of one check may hold at a time: a few huge
// textures wait for each other instead of filling the memory. A picture larger than the whole
// budget is decoded once nothing else is held.
class DecodeBudget {
public:
    explicit DecodeBudget(std::size_t bytes) : limit_(bytes) {}

    // Waits until the bytes fit (or nothing else is held) and counts them; answers what it
    // counted, at most the whole budget, which `release` gives back.
    std::size_t acquire(std::size_t bytes);
    void release(std::size_t bytes);

private:
    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::size_t held_ = 0;
};

// Which decoder gave a picture's fingerprint.
enum class PictureDecoder { libpng, libjpeg, image_module };

// Decodes a picture file whole (format from its content) and gives its fingerprint; none when it
// cannot be decoded. PNG and JPEG files are read by libpng and libjpeg row by row into the
// resize; any other file, and one of them that their decoder reads with a flaw or not at all, by
// the image module, whose answer stands then. What a decode holds is counted against `budget`
// when there is one; `decoder` is told which decoder answered.
std::optional<ImageFingerprint> image_fingerprint(const std::filesystem::path& path, DecodeBudget* budget = nullptr,
                                                  PictureDecoder* decoder = nullptr);

}  // namespace vantorel::search
