// Proves the runtime libraries that ship beside the programs load and work:
// sqlite-vec as an SQLite extension and ONNX Runtime through its C API.
#include <dlfcn.h>
#include <sqlite3.h>

#include <fmt/format.h>
#include <onnxruntime_c_api.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The libraries stay loaded, as the programs leave them: what a library keeps until the process
// ends (ONNX Runtime keeps a few bytes) is then still named after it in a leak check's report.
struct KeepLoaded {
    void operator()(void*) const {}
};
using Library = std::unique_ptr<void, KeepLoaded>;

Library open_beside_programs(const char* name) {
    const std::string path = fmt::format("{}/{}", VANTOREL_BIN_DIR, name);
    return Library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
}

std::string dl_error() {
    const char* e = dlerror();
    return e != nullptr ? e : "";
}

// ---------------------------------------------------------------- sqlite-vec

using SqliteExtensionInit = void (*)();

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, SqliteCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

class SqliteVec : public ::testing::Test {
protected:
    void SetUp() override {
        lib_ = open_beside_programs("vec0.so");
        ASSERT_NE(lib_, nullptr) << dl_error();
        init_ = reinterpret_cast<SqliteExtensionInit>(dlsym(lib_.get(), "sqlite3_vec_init"));
        ASSERT_NE(init_, nullptr) << dl_error();
        ASSERT_EQ(sqlite3_auto_extension(init_), SQLITE_OK);
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
        db_.reset(raw);
    }

    void TearDown() override {
        db_.reset();
        if (init_ != nullptr) {
            sqlite3_cancel_auto_extension(init_);
        }
    }

    Stmt prepare(const char* sql) {
        sqlite3_stmt* raw = nullptr;
        const int rc = sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_.get());
        return Stmt(raw);
    }

    void bind_vector(sqlite3_stmt* stmt, int index, const std::array<float, 4>& v) {
        ASSERT_EQ(sqlite3_bind_blob(stmt, index, v.data(), static_cast<int>(sizeof(v)),
                                    SQLITE_TRANSIENT),
                  SQLITE_OK);
    }

    Library lib_;
    SqliteExtensionInit init_ = nullptr;
    Db db_;
};

TEST_F(SqliteVec, ReportsItsVersion) {
    Stmt stmt = prepare("select vec_version()");
    ASSERT_NE(stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt.get()), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)), "v0.1.9");
}

TEST_F(SqliteVec, KnnQueryOrdersByCosineDistance) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_.get(),
                           "create virtual table t using vec0(embedding float[4] "
                           "distance_metric=cosine)",
                           nullptr, nullptr, &err),
              SQLITE_OK)
        << (err != nullptr ? err : "");

    // Row 3 is far from the query in Euclidean terms but close in angle, and
    // row 1 the other way round: only a cosine ranking gives 2 then 3.
    const std::vector<std::pair<std::int64_t, std::array<float, 4>>> rows = {
        {1, {0.0F, 0.5F, 0.0F, 0.0F}},
        {2, {1.0F, 0.1F, 0.0F, 0.0F}},
        {3, {5.0F, 5.0F, 0.0F, 0.0F}},
    };
    Stmt insert = prepare("insert into t(rowid, embedding) values (?, ?)");
    ASSERT_NE(insert, nullptr);
    for (const auto& [id, v] : rows) {
        sqlite3_reset(insert.get());
        ASSERT_EQ(sqlite3_bind_int64(insert.get(), 1, id), SQLITE_OK);
        bind_vector(insert.get(), 2, v);
        ASSERT_EQ(sqlite3_step(insert.get()), SQLITE_DONE) << sqlite3_errmsg(db_.get());
    }

    Stmt query = prepare(
        "select rowid, distance from t where embedding match ? and k = 2 order by distance");
    ASSERT_NE(query, nullptr);
    bind_vector(query.get(), 1, {1.0F, 0.0F, 0.0F, 0.0F});

    std::vector<std::pair<std::int64_t, double>> found;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(query.get())) == SQLITE_ROW) {
        found.emplace_back(sqlite3_column_int64(query.get(), 0),
                           sqlite3_column_double(query.get(), 1));
    }
    ASSERT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db_.get());
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(found[0].first, 2);
    EXPECT_EQ(found[1].first, 3);
    EXPECT_NEAR(found[0].second, 1.0 - 1.0 / std::sqrt(1.01), 1e-5);
    EXPECT_NEAR(found[1].second, 1.0 - 1.0 / std::sqrt(2.0), 1e-5);
}

// ---------------------------------------------------------------- ONNX Runtime

using GetApiBase = const OrtApiBase* (*)();

// Turns an OrtStatus into its message ("" on success) and frees it.
std::string status_message(const OrtApi* api, OrtStatus* status) {
    if (status == nullptr) {
        return "";
    }
    std::string message = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    return message.empty() ? "unknown ONNX Runtime error" : message;
}

TEST(OnnxRuntime, RunsTheTinyEmbeddingModel) {
    Library lib = open_beside_programs("libonnxruntime.so.1");
    ASSERT_NE(lib, nullptr) << dl_error();
    auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(lib.get(), "OrtGetApiBase"));
    ASSERT_NE(get_api_base, nullptr) << dl_error();
    const OrtApi* api = get_api_base()->GetApi(ORT_API_VERSION);
    ASSERT_NE(api, nullptr) << "runtime " << get_api_base()->GetVersionString()
                            << " does not offer API version " << ORT_API_VERSION;

    OrtEnv* env = nullptr;
    OrtSessionOptions* options = nullptr;
    OrtSession* session = nullptr;
    OrtMemoryInfo* memory = nullptr;
    OrtValue* input = nullptr;
    OrtValue* output = nullptr;
    OrtTensorTypeAndShapeInfo* shape_info = nullptr;
    // Released in reverse order of creation, whichever step failed.
    struct Releaser {
        const OrtApi* api;
        OrtEnv*& env;
        OrtSessionOptions*& options;
        OrtSession*& session;
        OrtMemoryInfo*& memory;
        OrtValue*& input;
        OrtValue*& output;
        OrtTensorTypeAndShapeInfo*& shape_info;
        ~Releaser() {
            if (shape_info != nullptr) api->ReleaseTensorTypeAndShapeInfo(shape_info);
            if (output != nullptr) api->ReleaseValue(output);
            if (input != nullptr) api->ReleaseValue(input);
            if (memory != nullptr) api->ReleaseMemoryInfo(memory);
            if (session != nullptr) api->ReleaseSession(session);
            if (options != nullptr) api->ReleaseSessionOptions(options);
            if (env != nullptr) api->ReleaseEnv(env);
        }
    } releaser{api, env, options, session, memory, input, output, shape_info};

    ASSERT_EQ(status_message(api, api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "vantorel-test", &env)),
              "");
    ASSERT_EQ(status_message(api, api->CreateSessionOptions(&options)), "");
    ASSERT_EQ(status_message(api, api->SetIntraOpNumThreads(options, 1)), "");
    const std::string model = fmt::format("{}/models/tiny-embedding.onnx", VANTOREL_TEST_FIXTURES);
    ASSERT_EQ(status_message(api, api->CreateSession(env, model.c_str(), options, &session)), "");

    // Each channel holds one value, so the pooled input is exactly those values.
    constexpr std::size_t plane = 224 * 224;
    const std::array<float, 3> channel_values = {0.25F, -0.5F, 1.0F};
    std::vector<float> pixels(3 * plane);
    for (std::size_t c = 0; c < 3; ++c) {
        std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>(c * plane), plane,
                    channel_values[c]);
    }
    const std::array<std::int64_t, 4> input_shape = {1, 3, 224, 224};
    ASSERT_EQ(status_message(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault,
                                                           &memory)),
              "");
    ASSERT_EQ(status_message(api, api->CreateTensorWithDataAsOrtValue(
                                      memory, pixels.data(), pixels.size() * sizeof(float),
                                      input_shape.data(), input_shape.size(),
                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input)),
              "");

    const char* input_names[] = {"pixel_values"};
    const char* output_names[] = {"image_embeds"};
    ASSERT_EQ(status_message(api, api->Run(session, nullptr, input_names, &input, 1, output_names,
                                           1, &output)),
              "");
    ASSERT_NE(output, nullptr);

    ASSERT_EQ(status_message(api, api->GetTensorTypeAndShape(output, &shape_info)), "");
    std::size_t rank = 0;
    ASSERT_EQ(status_message(api, api->GetDimensionsCount(shape_info, &rank)), "");
    ASSERT_EQ(rank, 2U);
    std::array<std::int64_t, 2> dims{};
    ASSERT_EQ(status_message(api, api->GetDimensions(shape_info, dims.data(), dims.size())), "");
    EXPECT_EQ(dims[0], 1);
    ASSERT_EQ(dims[1], 512);
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    ASSERT_EQ(status_message(api, api->GetTensorElementType(shape_info, &type)), "");
    ASSERT_EQ(type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);

    float* values = nullptr;
    ASSERT_EQ(status_message(api, api->GetTensorMutableData(output, reinterpret_cast<void**>(&values))),
              "");
    // The fixture's weight is sin(0.37 * (c + 1) * (j + 1)) for channel c, column j.
    for (std::size_t j = 0; j < 512; ++j) {
        ASSERT_TRUE(std::isfinite(values[j])) << "column " << j;
        double expected = 0.0;
        for (std::size_t c = 0; c < 3; ++c) {
            expected += channel_values[c] *
                        std::sin(0.37 * static_cast<double>((c + 1) * (j + 1)));
        }
        EXPECT_NEAR(values[j], expected, 1e-4) << "column " << j;
    }
}

}  // namespace
