// Image embeddings with ONNX Runtime: the model session, the preprocessing of an image into the
// model's input tensor, the run and the scaling of the result to unit length.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "search/visual_search_image.hpp"

struct OrtSession;

namespace vantorel::search {

inline constexpr int embedding_input_side = 224;
inline constexpr std::size_t embedding_input_values = 3 * 224 * 224;

// The model's input made from one image, with the steps that led to it.
struct EmbeddingInput {
    int resized_width = 0;
    int resized_height = 0;
    int crop_x = 0;
    int crop_y = 0;
    // [1, 3, 224, 224]: the red plane row by row, then green, then blue.
    std::vector<float> tensor;
};

// Cover-resizes the image to 224 × 224 (Catmull-Rom, in the image's own data type), crops the
// centre, converts it to 8-bit RGB and fills the normalised channel-planar tensor.
EmbeddingInput prepare_embedding_input(const VisualSearchImage& image);

// One ONNX Runtime session on the model file; released when dropped.
class VisualSearchSession {
public:
    VisualSearchSession(VisualSearchSession&& other) noexcept;
    VisualSearchSession& operator=(VisualSearchSession&&) = delete;
    VisualSearchSession(const VisualSearchSession&) = delete;
    VisualSearchSession& operator=(const VisualSearchSession&) = delete;
    ~VisualSearchSession();

private:
    friend std::expected<VisualSearchSession, std::string> create_visual_search_session(
        const std::filesystem::path& model, int intra_op_threads);
    friend std::expected<std::vector<float>, std::string> compute_image_embedding(VisualSearchSession& session,
                                                                                 const VisualSearchImage& image);
    VisualSearchSession(OrtSession* session, std::string input_name, std::string output_name);

    OrtSession* session_;
    std::string input_name_;
    std::string output_name_;
};

// A session on the installed model with two intra-operator threads.
std::expected<VisualSearchSession, std::string> create_visual_search_session();
// A session on `model` with that many intra-operator threads.
std::expected<VisualSearchSession, std::string> create_visual_search_session(const std::filesystem::path& model,
                                                                             int intra_op_threads);

// The image's unit-length embedding: the model's first output as single-precision values.
std::expected<std::vector<float>, std::string> compute_image_embedding(VisualSearchSession& session,
                                                                      const VisualSearchImage& image);

// The values divided by their Euclidean norm (summed and rooted in single precision);
// "智能搜图模型返回了无效的图像特征" for an empty list or a norm that is tiny or not finite.
std::expected<std::vector<float>, std::string> normalize_embedding(std::vector<float> values);

}  // namespace vantorel::search
