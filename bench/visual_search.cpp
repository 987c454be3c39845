// The visual search's per-image cost and its model download.
//
// - EmbedPreview: decode plus embedding of one 512 × 512 preview (PNG or JPEG) with the tiny test
//   model, so the figure is the decode and preprocessing around a (nearly free) model run;
// - DecodeLargeJpeg: the full decode of a 4096 × 4096 JPEG alone;
// - InstallModel: install_visual_search_model on a body of the published model's size
//   (351,686,194 bytes) from a loopback TLS server, with its SHA-256 check; "MB/s" is the rate.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/file_utils.hpp"
#include "library/store/library_database.hpp"
#include "peer_figures.hpp"
#include "photo_picture.hpp"
#include "preview/files/image_library.hpp"
#include "search/embedding_cache.hpp"
#include "search/image_embedding.hpp"
#include "search/similar_image_search.hpp"
#include "search/vector_scan.hpp"
#include "search/visual_search_image.hpp"
#include "search/visual_search_model.hpp"
#include "search/work_pool.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/local_http_server.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
namespace fs = std::filesystem;

// A photo-like picture: smooth gradients with a few edges.
std::vector<std::uint8_t> picture(int side) { return bench::photo_like_picture(side); }

// The encoded bytes of a generated picture in the named format.
std::string encoded(const char* format, int side) {
    // write_file takes a path, so the encoded picture goes through a file in a scratch directory
    // and is read back whole in binary mode. Either library error becomes an exception, which ends
    // the benchmark's setup.
    test::ScratchDir dir;
    const fs::path file = dir.root() / "picture";
    auto library = preview::image_library();
    if (!library) throw std::runtime_error(library.error());
    const auto pixels = picture(side);
    if (auto written = (*library)->write_file(file, format, side, side, 3, pixels.data(), ""); !written)
        throw std::runtime_error(written.error());
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The span only points into the string, so the string must outlive every use of it. Both callers
// keep theirs in a local variable for the whole loop.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The encoding and the session are made before the loop and stay out of the figure; an iteration
// times one decode and one embedding. After an error the function returns at once, because the
// next step would dereference a missing image or embedding.
void EmbedPreview(benchmark::State& state, const char* format) {
    const std::string bytes = encoded(format, 512);
    auto session = search::create_visual_search_session(
        fs::path(VANTOREL_TEST_FIXTURES) / "models" / "tiny-embedding.onnx", 2);
    if (!session) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto image = search::decode_visual_search_image(as_bytes(bytes));
        if (!image) {
            state.SkipWithError(image.error().c_str());
            return;
        }
        auto embedding = search::compute_image_embedding(*session, *image);
        if (!embedding) {
            state.SkipWithError(embedding.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(embedding->data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(EmbedPreview, png_512, "png")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EmbedPreview, jpeg_512, "jpeg")->Unit(benchmark::kMillisecond);

// The 4096² JPEG decoded whole and decoded scaled by libjpeg (the path searches take).
void DecodeLargeJpeg(benchmark::State& state, search::JpegDecode mode) {
    // The picture is encoded once, and both variants decode the same kind of body, so their
    // figures differ by the decode mode alone.
    const std::string bytes = encoded("jpeg", 4096);
    for (auto _ : state) {
        auto image = search::decode_visual_search_image(as_bytes(bytes), mode);
        if (!image) {
            state.SkipWithError(image.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(image->width);
    }
}
BENCHMARK_CAPTURE(DecodeLargeJpeg, full, search::JpegDecode::full)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeLargeJpeg, scaled, search::JpegDecode::scaled)->Unit(benchmark::kMillisecond);

// The served body: a repeating 1 MiB pattern cut to the published size.
constexpr std::uint64_t model_size = 351'686'194;

// Hashes the body without building it in memory. The bytes must be those the server in
// InstallModel sends: the pattern over and over, cut at model_size. A change to one side alone
// would make the digest differ from the download.
std::string body_sha256(const std::string& pattern) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    for (std::uint64_t done = 0; done < model_size;) {
        // The last piece is shorter than the pattern: 351,686,194 bytes are 335 whole blocks of
        // 1,048,576 and then 413,234 bytes, which this minimum picks.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pattern.size(), model_size - done));
        EVP_DigestUpdate(ctx.get(), pattern.data(), n);
        done += n;
    }
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    std::array<std::uint8_t, 32> bytes{};
    std::copy(digest, digest + 32, bytes.begin());
    return base::bytes32_to_hex(bytes);
}

// Sets up a private configuration home, a loopback server and a model configuration that points at
// it, then times complete installs. The environment variable is changed for the whole process, so
// every way out of the loop has to reach the restoring lines at the end.
void InstallModel(benchmark::State& state) {
    test::ScratchDir home;
    const char* old_config = ::getenv("XDG_CONFIG_HOME");
    // The text is copied because a later setenv may invalidate what getenv returned. After this
    // the old pointer serves only to tell a set variable from an unset one.
    const std::string saved = old_config != nullptr ? old_config : "";
    ::setenv("XDG_CONFIG_HOME", (home.root() / "config").c_str(), 1);

    std::string pattern(1 << 20, '\0');
    // The cast keeps the low byte of i * 131 / 8: i = 1 gives 16, i = 2 gives 32, and i = 100
    // gives 1637, stored as 101.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 131) >> 3);
    test::TestCertificate certificate(home.root() / "authority.pem");
    auto server = certificate.make_server();
    // The handler holds the pattern by reference. The pattern is declared before the server that
    // runs the handler, so it is destroyed after it.
    server->Get("/downloads/models/clip-vit-b32-vision-1.onnx", [&pattern](const httplib::Request&,
                                                                          httplib::Response& res) {
        // The provider is called again with a growing offset until model_size bytes are sent, so
        // it may write less than the length it is asked for.
        res.set_content_provider(model_size, "application/octet-stream",
                                 [&pattern](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // One call writes at most up to the end of the pattern. For
                                     // offset 1,572,864 the position is 524,288 and at most
                                     // 524,288 bytes go out; the next call then starts at position
                                     // 0. Without the cut the write would read past the string.
                                     const std::size_t at = offset % pattern.size();
                                     const std::size_t n = std::min(length, pattern.size() - at);
                                     // The result of the write is handed back, so a failed write
                                     // ends the transfer instead of being retried.
                                     return sink.write(pattern.data() + at, n);
                                 });
    });
    test::LocalHttpServer local(std::move(server), true);

    search::VisualSearchModelConfig config;
    // Hashing the whole body takes noticeable time itself, so it happens here, before the timed
    // loop.
    config.expected_sha256 = body_sha256(pattern);
    config.web_host = "localhost:" + std::to_string(local.port());
    // The client keeps the shared download settings and replaces only the authority file, so that
    // the test server's certificate can be verified. The path is captured by value, and the
    // closure does not depend on the certificate object.
    config.download_client = [pem = certificate.pem_file().string()] {
        auto settings = base::shared_download_http_client_settings();
        settings.ca_file = pem;
        return base::HttpClient::build(settings);
    };
    search::ScopedVisualSearchModelConfig scoped(config);
    for (auto _ : state) {
        // The model left by the previous iteration is deleted with the clock stopped, so that the
        // next install has to download again. The error_code overload keeps a failed removal from
        // throwing.
        state.PauseTiming();
        std::error_code ignored;
        fs::remove(search::visual_search_model_path(), ignored);
        state.ResumeTiming();
        auto status = search::install_visual_search_model();
        // Two outcomes count as failure: an error, and a status that says the model is not
        // installed. The loop is left with break, not return, so that the environment is still
        // restored below.
        if (!status || !status->installed) {
            state.SkipWithError(status ? "not installed" : status.error().c_str());
            break;
        }
    }
    // The counter is divided by the elapsed time. One install adds about 335.4 units of 1,048,576
    // bytes, so two installs in two seconds would show 335.4.
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(model_size) / 1'048'576.0 * state.iterations(),
                                                benchmark::Counter::kIsRate);
    // A variable that was not set before is removed again; setting it to an empty string would
    // leave a different environment.
    if (old_config != nullptr)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}
BENCHMARK(InstallModel)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

// ---------------------------------------------------------------------------------------------
// The search by image over a large category.
//
// - NeighbourVec0/N: the raw vec0 nearest-neighbour statement of a category of N vectors, k = 120;
// - NeighbourQuery/N: query_similar_vectors over the same category (its vectors synced before);
// - NeighbourRatio/N: both paths, alternately, in one run; "ratio" is vec0 time / our time;
// - NeighbourScan: query_similar_vectors over the 100,000 vectors beside numpy's own loop over
//   the same matrix (Debian's python3-numpy: the scores as one matrix-vector product, the
//   threshold, the 120 nearest by argpartition, sorted; its median of 20 runs) and beside the
//   multi-core read floor: a plain sum of the same memory split over the same threads;
// - SyncSynced: sync_category_vectors on the 100,000-vector category when nothing needs repair;
// - WarmSearch: the whole search of that category with every embedding cached, entered with a
//   ready query embedding so that no model runs.
// Each category's records have random unit vectors, a cached embedding row, a vector row and a
// tiny existing preview file, in a temporary library on the real sqlite-vec.

namespace {

// The rows of all three libraries carry this category, and the queries ask for the same constant.
// The two must agree, or the searches would find no rows.
constexpr const char* large_category = "模型";

// Three libraries of 1,000, 10,000 and 100,000 vectors, built in one go and shared by the
// benchmarks below. The sandbox is the first member, so it is destroyed last, after the model
// configuration has been dropped.
struct VectorLibraries {
    test::LibrarySandbox sandbox;
    // Optional because the configuration needs the size of the fixture, which is known only in the
    // constructor's body.
    std::optional<search::ScopedVisualSearchModelConfig> model;
    std::map<std::size_t, fs::path> by_size;
    // The vector of record res-0 in the largest library. A search there has one exact match, while
    // the two smaller libraries were filled from other random draws.
    std::vector<float> query;

    VectorLibraries() {
        const fs::path tiny = fs::path(VANTOREL_TEST_FIXTURES) / "models" / "tiny-embedding.onnx";
        fs::create_directories(sandbox.config().config_dir() / "models");
        // The tiny fixture takes the place of the real model under the model's file name, and the
        // expected size is set to the fixture's own size to match.
        fs::copy_file(tiny, sandbox.config().config_dir() / "models" / "clip-vit-b32-vision.onnx");
        search::VisualSearchModelConfig config;
        config.expected_size = fs::file_size(tiny);
        model.emplace(config);

        // The fixed seed repeats the same vectors from run to run. One generator serves all three
        // sizes in turn, so changing the order or a size changes the vectors of every library
        // filled later.
        std::mt19937 random(84);
        for (std::size_t size : {std::size_t{1'000}, std::size_t{10'000}, std::size_t{100'000}}) {
            // The largest is the active workspace, where the search of 模型 looks.
            const fs::path dir = size == 100'000 ? sandbox.make_workspace("blender")
                                                 : sandbox.make_workspace("w" + std::to_string(size));
            fill(dir, size, random);
            by_size[size] = dir;
        }
    }

    // Independent Gaussian components, scaled to length one, give directions spread evenly over
    // the sphere. With this many dimensions two such vectors are nearly perpendicular, so chance
    // neighbours of the query stay far below a high similarity threshold.
    static std::vector<float> random_unit(std::mt19937& random) {
        std::normal_distribution<float> gauss;
        std::vector<float> v(search::embedding_dimensions);
        for (auto& x : v) x = gauss(random);
        return search::normalize_embedding(std::move(v)).value();
    }

    // Writes the records first, then one cache row and one vector row for each, both from the same
    // blob. The .fbx paths are only recorded; the preview files are really created, because their
    // stamps are read below.
    void fill(const fs::path& dir, std::size_t size, std::mt19937& random) {
        const fs::path previews = dir / "previews";
        fs::create_directories(previews);
        std::vector<LocalResourceFile> records(size);
        for (std::size_t i = 0; i < size; ++i) {
            auto& r = records[i];
            r.resource_id = "res-" + std::to_string(i);
            r.title = r.resource_id;
            r.category = large_category;
            r.asset_type = "model";
            r.file_path = (dir / "files" / (r.resource_id + ".fbx")).string();
            r.preview_path = (previews / (r.resource_id + ".png")).string();
            // The temporary stream closes at the end of the statement, so the one-byte file is
            // complete before its stamp is taken.
            std::ofstream(r.preview_path) << "p";
        }
        test::write_records(dir, records, {.one_transaction = true});

        auto db = library::open_resource_database(dir).value();
        // One transaction covers all the inserts. Otherwise each of the 200,000 inserts of the
        // largest library would be committed on its own.
        library::execute_batch(db.get(), "BEGIN").value();
        // This insert names no columns, so the six bindings below must follow the column order of
        // the table.
        auto cache = library::SqliteStatement::prepare(
                         db.get(), "INSERT INTO visual_search_embeddings VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
                         .value();
        auto vectors = library::SqliteStatement::prepare(
                           db.get(), "INSERT INTO visual_search_vectors (resource_id, embedding, category, "
                                     "model_version) VALUES (?1, ?2, ?3, ?4)")
                           .value();
        for (std::size_t i = 0; i < size; ++i) {
            const auto& r = records[i];
            const auto values = random_unit(random);
            if (i == 0 && size == 100'000) query = values;
            const auto blob = search::encode_embedding_blob(values);
            // The stamp comes from the file on disk, so the cached row describes the preview as it
            // is. WarmSearch depends on this: a row that did not match would lead to a model run.
            const auto stamp = search::read_preview_stamp(r.preview_path).value();
            // SQLite refuses new bindings on a statement that has been stepped and not reset. On
            // the first pass the reset has no effect.
            sqlite3_reset(cache.get());
            cache.bind_text(1, r.resource_id).value();
            cache.bind_text(2, stamp.path).value();
            cache.bind_int64(3, stamp.size).value();
            cache.bind_int64(4, stamp.modified_at).value();
            cache.bind_text(5, visual_search_model_version).value();
            // SQLITE_TRANSIENT makes SQLite copy the bytes, since the blob lives only for this
            // iteration.
            sqlite3_bind_blob(cache.get(), 6, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
            if (cache.step() != SQLITE_DONE) throw std::runtime_error(library::sqlite_error_text(db.get()));
            sqlite3_reset(vectors.get());
            vectors.bind_text(1, r.resource_id).value();
            sqlite3_bind_blob(vectors.get(), 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
            vectors.bind_text(3, large_category).value();
            vectors.bind_text(4, visual_search_model_version).value();
            if (vectors.step() != SQLITE_DONE) throw std::runtime_error(library::sqlite_error_text(db.get()));
        }
        library::execute_batch(db.get(), "COMMIT").value();
    }
};

// Built on the first call, which the benchmarks make before their timed loops, and kept until the
// program ends. A run that selects none of these benchmarks never pays for the filling.
VectorLibraries& vector_libraries() {
    static VectorLibraries libraries;
    return libraries;
}

// The raw vec0 statement, k = 120; the number of rows read.
std::size_t vec0_neighbours(sqlite3* db, std::span<const float> query) {
    // The statement is prepared on every call, so its preparation is part of the time measured for
    // vec0.
    auto statement = library::SqliteStatement::prepare(
                         db, "SELECT resource_id, distance FROM visual_search_vectors WHERE embedding MATCH ?1 "
                             "AND k = ?2 AND category = ?3 AND model_version = ?4 ORDER BY distance")
                         .value();
    const auto blob = search::encode_embedding_blob(query);
    sqlite3_bind_blob(statement.get(), 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    statement.bind_int64(2, 120).value();
    statement.bind_text(3, large_category).value();
    statement.bind_text(4, visual_search_model_version).value();
    std::size_t rows = 0;
    while (statement.step() == SQLITE_ROW) {
        // Reading the distance makes the loop fetch a value from each row, and DoNotOptimize keeps
        // the compiler from dropping the read.
        benchmark::DoNotOptimize(static_cast<float>(sqlite3_column_double(statement.get(), 1)));
        ++rows;
    }
    return rows;
}

// What both paths need for one size: the open database for the vec0 statement, the synced vectors
// for query_similar_vectors, and a copy of the shared query.
struct NeighbourSetup {
    library::ResourceDatabase db;
    search::CategoryVectors vectors;
    std::vector<float> query;
};

// Accepts only the three sizes that were filled; at() throws for any other. The vectors start
// empty and are synced once the database is open, outside the timed loops.
NeighbourSetup neighbour_setup(std::size_t size) {
    auto& libraries = vector_libraries();
    NeighbourSetup setup{library::open_resource_database(libraries.by_size.at(size)).value(), {}, libraries.query};
    setup.vectors = search::sync_category_vectors(setup.db.get(), large_category).value();
    return setup;
}

void NeighbourVec0(benchmark::State& state) {
    auto setup = neighbour_setup(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(vec0_neighbours(setup.db.get(), setup.query));
}
BENCHMARK(NeighbourVec0)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void NeighbourQuery(benchmark::State& state) {
    auto setup = neighbour_setup(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto found = search::query_similar_vectors(setup.vectors, setup.query, 120);
        benchmark::DoNotOptimize(found->size());
    }
}
BENCHMARK(NeighbourQuery)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Both paths run in each iteration, so a change in the machine's load falls on both. A ratio above
// 1 means that vec0 is slower: totals of 300 ms and 20 ms over ten iterations give 30, 2 and a
// ratio of 15.
void NeighbourRatio(benchmark::State& state) {
    auto setup = neighbour_setup(static_cast<std::size_t>(state.range(0)));
    using Clock = std::chrono::steady_clock;
    Clock::duration vec0{};
    Clock::duration matrix{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(vec0_neighbours(setup.db.get(), setup.query));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(search::query_similar_vectors(setup.vectors, setup.query, 120)->size());
        const auto t2 = Clock::now();
        vec0 += t1 - t0;
        matrix += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["vec0_ms"] = std::chrono::duration<double, std::milli>(vec0).count() / n;
    state.counters["matrix_ms"] = std::chrono::duration<double, std::milli>(matrix).count() / n;
    // At least one clock tick is assumed for the divisor, so a total of zero cannot cause a
    // division by zero.
    state.counters["ratio"] = static_cast<double>(vec0.count()) / static_cast<double>(std::max<Clock::rep>(1, matrix.count()));
}
BENCHMARK(NeighbourRatio)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The multi-core read floor: every value of the matrix summed, in the parts the scan splits it
// into, on the same threads. Sixteen sums per part keep the adds from waiting on each other.
__attribute__((target("avx512f"))) float sum_rows_wide(const float* values, std::size_t count) {
    using Lanes = float __attribute__((vector_size(64), aligned(4), may_alias));
    // Four vectors of 16 floats take 64 values a step. The type is declared with 4-byte alignment
    // because a part may begin at any row. Values after the last full 64 are not added, so count
    // should be a multiple of 64.
    Lanes sums[4] = {};
    for (std::size_t i = 0; i + 64 <= count; i += 64)
        for (std::size_t j = 0; j < 4; ++j) sums[j] += *reinterpret_cast<const Lanes*>(values + i + 16 * j);
    const Lanes total = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    float sum = 0.0f;
    for (int k = 0; k < 16; ++k) sum += total[k];
    return sum;
}

float sum_rows(const float* values, std::size_t count) {
    // The wide version is compiled for AVX-512 and would stop with an illegal instruction on a
    // processor without it, so it is entered only when that width is reported. Otherwise the same
    // scheme runs on 16-byte vectors, 16 values a step.
    if (search::widest_vector_width() == search::VectorWidth::bits512) return sum_rows_wide(values, count);
    using Lanes = float __attribute__((vector_size(16), aligned(4), may_alias));
    Lanes sums[4] = {};
    for (std::size_t i = 0; i + 16 <= count; i += 16)
        for (std::size_t j = 0; j < 4; ++j) sums[j] += *reinterpret_cast<const Lanes*>(values + i + 4 * j);
    const Lanes total = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    return (total[0] + total[1]) + (total[2] + total[3]);
}

double read_floor_ms(const search::CategoryVectors& vectors) {
    const std::size_t n = vectors.size();
    // With 100,000 vectors the first term is 48, so eight processors give 32 parts of 3,125 rows.
    // Fewer than 2,048 vectors would give no parts at all.
    const std::size_t parts = std::min(n / 2'048, 4 * search::processor_count());
    std::vector<float> sums(parts);
    const auto start = bench::PeerClock::now();
    search::parallel_for(parts, [&](std::size_t part) {
        // The end of one part is the start of the next, so each row is read once and the remainder
        // is spread out. With 48 parts, part 0 covers rows 0 to 2,082 and part 1 rows 2,083 to
        // 4,165.
        const std::size_t begin = n * part / parts;
        const std::size_t end = n * (part + 1) / parts;
        // Each part writes its own slot, so no lock is needed. The sum runs on from the first row
        // of the part, which relies on the rows lying one after another in memory.
        sums[part] = sum_rows(vectors.row(begin), (end - begin) * search::embedding_dimensions);
    });
    const double elapsed = bench::milliseconds_since(start);
    benchmark::DoNotOptimize(sums.data());
    return elapsed;
}

// numpy's median time of the same neighbour query over the same matrix, or none without numpy.
std::optional<double> numpy_neighbour_ms(const search::CategoryVectors& vectors, std::span<const float> query) {
    static const fs::path python = "/usr/bin/python3";
    if (!bench::timed_shell_command(python.string() + " -c 'import numpy' 2> /dev/null")) return std::nullopt;
    test::ScratchDir dir;
    const fs::path matrix = dir.root() / "matrix.f32";
    const fs::path query_file = dir.root() / "query.f32";
    {
        // The block closes both streams, so the files are fully written before Python opens them.
        std::ofstream out(matrix, std::ios::binary);
        // The matrix goes out as raw floats in one write, 204,800,000 bytes for 100,000 rows of
        // 512. The script reads them as little-endian and reshapes to 512 columns, so that number
        // must equal embedding_dimensions.
        out.write(reinterpret_cast<const char*>(vectors.row(0)),
                  static_cast<std::streamsize>(vectors.size() * search::embedding_dimensions * sizeof(float)));
        std::ofstream q(query_file, std::ios::binary);
        q.write(reinterpret_cast<const char*>(query.data()), static_cast<std::streamsize>(query.size_bytes()));
    }
    const fs::path script = dir.root() / "neighbours.py";
    // The first call of neighbours() is not timed and warms up the memory. Of the 20 sorted times
    // the script prints the one at index 10. Its limit of 120 and its formula have to stay in step
    // with the query it is compared with.
    std::ofstream(script) << R"py(import sys, time
import numpy as np
m = np.fromfile(sys.argv[1], dtype='<f4').reshape(-1, 512)
q = np.fromfile(sys.argv[2], dtype='<f4')
def neighbours(k=120):
    distance = np.float32(1.0) - m @ q
    similarity = np.clip(np.float32(1.0) - distance, 0.0, 1.0)
    keep = np.flatnonzero(similarity >= np.float32(0.9))
    if keep.size > k:
        keep = keep[np.argpartition(distance[keep], k)[:k]]
    return keep[np.argsort(distance[keep], kind='stable')]
neighbours()
times = []
for _ in range(20):
    start = time.perf_counter()
    neighbours()
    times.append((time.perf_counter() - start) * 1000.0)
times.sort()
print(times[len(times) // 2])
)py";
    const auto out = bench::shell_output(python.string() + " '" + script.string() + "' '" + matrix.string() + "' '" +
                                         query_file.string() + "'");
    if (!out) return std::nullopt;
    // stod reads the leading number and ignores the newline after it; output that does not begin
    // with a number throws.
    return std::stod(*out);
}

// numpy is measured once, before the loop. Each iteration then times our query and the read floor
// separately, and only our time is reported as the iteration's time.
void NeighbourScan(benchmark::State& state) {
    auto setup = neighbour_setup(100'000);
    const auto numpy = numpy_neighbour_ms(setup.vectors, setup.query);
    std::vector<double> ours;
    std::vector<double> floor;
    bool floor_first = false;
    for (auto _ : state) {
        // Each goes first every other time, so that neither finds the other's cache state more often.
        if (floor_first) floor.push_back(read_floor_ms(setup.vectors));
        const auto start = bench::PeerClock::now();
        auto found = search::query_similar_vectors(setup.vectors, setup.query, 120);
        const double ours_ms = bench::milliseconds_since(start);
        benchmark::DoNotOptimize(found->size());
        if (!floor_first) floor.push_back(read_floor_ms(setup.vectors));
        floor_first = !floor_first;
        ours.push_back(ours_ms);
        // With UseManualTime the benchmark knows only the time given here, and it expects seconds.
        state.SetIterationTime(ours_ms / 1000.0);
    }
    bench::report_beside_peer(state, "floor", ours, floor);
    // The "ratio" present at this point is the one against the floor. It has to be copied before
    // the numpy ratio takes over the same name two lines below.
    state.counters["floor_ratio"] = state.counters["ratio"];
    // Without numpy both of its counters are -1, a value no real time or ratio can have.
    state.counters["numpy_ms"] = numpy ? *numpy : -1.0;
    state.counters["ratio"] = numpy ? bench::median_of(ours) / *numpy : -1.0;
    state.counters["threads"] = static_cast<double>(search::processor_count());
    state.SetLabel(std::string(search::vector_width_name(search::widest_vector_width())));
}
// Fifty iterations are an even number, so each of the two orders is used 25 times.
BENCHMARK(NeighbourScan)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

// fill has already written a vector row for every record, so the sync finds nothing to repair and
// its checking is what gets timed. The database is opened once, outside the loop.
void SyncSynced(benchmark::State& state) {
    auto db = library::open_resource_database(vector_libraries().by_size.at(100'000)).value();
    for (auto _ : state) benchmark::DoNotOptimize(search::sync_category_vectors(db.get(), large_category)->size());
}
BENCHMARK(SyncSynced)->Unit(benchmark::kMillisecond);

// The hook supplies the query's embedding, so a model could run only for a preview whose cached
// row is not accepted. The second hook counts such runs.
void WarmSearch(benchmark::State& state) {
    auto& libraries = vector_libraries();
    search::SimilarImageSearchHooks hooks;
    hooks.query_embedding = libraries.query;
    int runs = 0;
    hooks.on_model_run = [&runs] { ++runs; };
    for (auto _ : state) {
        auto found = search::run_similar_image_search(large_category, "", "", hooks);
        if (!found) {
            state.SkipWithError(found.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(found->size());
    }
    // Checked after the loop, so that one model run in any iteration marks the whole figure as
    // invalid.
    if (runs != 0) state.SkipWithError("a preview missed the cache");
}
BENCHMARK(WarmSearch)->Unit(benchmark::kMillisecond);

}  // namespace
