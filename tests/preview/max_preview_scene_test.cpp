/*
 * Runs the download and installation of a zipped preview scene against a loopback HTTPS server and
 * checks both the reported outcome and what is left on disk. The fixture holds the archive bytes,
 * the reply status and the body mode; the server's handler reads them when a request arrives, so a
 * test sets them first and then calls `ensure`, which puts the fixture's configuration in force
 * for that one call. Stop and pause flags are shared with the code under test and are cleared
 * before and after each test. Failing and interrupted runs are checked for leftovers beside the
 * scene folder, and nearly all start from a tagged older scene whose bytes must survive.
 */
#include "preview/max_preview_scene.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_utils.hpp"
#include "base/vendor_site.hpp"
#include "platform/errno_text.hpp"
#include "preview/files/preview_states.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/render_signals.hpp"
#include "support/held_queue_lock.hpp"
#include "support/library_sandbox.hpp"
#include "support/local_http_server.hpp"
#include "support/render_queue_items.hpp"
#include "support/scene_archive_files.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using preview::MaxPreviewSceneOutcome;
using test::Gate;
using test::LocalHttpServer;
using test::TestCertificate;

constexpr const char* scene_path = "/downloads/material-preview/max-material-preview-v1.zip";

// Uses lstat, so a symbolic link reports its own inode and not that of its target. If the call
// fails the test is marked as failed and the zeroed structure gives 0.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// What lies beside the scene folder (leftover downloads, install folders and backups).
std::vector<std::string> parent_entries(const fs::path& scene_dir) {
    // A missing parent folder sets `ec` and gives an empty list instead of throwing. The names are
    // sorted because directory iteration has no defined order and callers compare whole lists.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(scene_dir.parent_path(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The scene served by a loopback HTTPS server that answers as the test sets it up, reached through
// the seams of the download: a look-up answering 127.0.0.1, an address test that admits it, the
// test certificate, the host "localhost" in place of the maker's web host.
class MaxPreviewScene : public testing::Test {
protected:
    // `plain` sends the archive with its true length, `announced` declares the length in
    // `announced_`, and the others are chunked and declare none. `stall` goes silent after 16
    // bytes, `drip` never ends by itself, and `stop_midway` raises the stop flag between two
    // pieces.
    enum class Body { plain, chunked, announced, stall, drip, stop_midway };

    void SetUp() override {
        preview::render_stop_flag().store(false);
        preview::render_pause_flag().store(false);
        auto server = certificate_.make_server();
        // The handler captures the fixture and reads its fields at each request, so a test can
        // change status, body mode or bytes between two downloads without a new server.
        server->Get(scene_path, [this](const httplib::Request&, httplib::Response& res) { serve(res); });
        server_ = std::make_unique<LocalHttpServer>(std::move(server), true);
        set_archive(test::scene_entries(false));

        config_.host = "localhost";
        // The address is given as one 32-bit number, high byte first: 0x7f000001 is 127.0.0.1.
        config_.client.resolver = [](const std::string&, std::uint16_t) {
            return std::expected<std::vector<preview::IpAddress>, std::string>(
                std::vector<preview::IpAddress>{platform::Url::Ipv4{0x7f000001}});
        };
        config_.client.address_admitted = [](const preview::IpAddress&) { return true; };
        config_.client.ca_file = certificate_.pem_file().string();
        // The URL keeps the host localhost and the HTTPS port 443, while the connection goes to
        // whichever port the test server listens on. Without this entry the download would try
        // port 443 itself.
        config_.client.connect_to = {"localhost:443:127.0.0.1:" + std::to_string(server_->port())};
        config_.limiter = &limiter_;
        config_.limiter_wait = std::chrono::milliseconds(20);
        // Only the path is formed here, no folder is created. Tests therefore start with no scene
        // installed, and the parent "corona" is where `parent_entries` looks for leftovers.
        scene_dir_ = sandbox_.active_dir() / "profiles" / "material-preview-templates" / "corona" / "v4";
    }

    // Opening the gate lets a handler that still waits in `stall` or `drip` return at once instead
    // of sitting out its wait.
    void TearDown() override {
        release_.open();
        preview::render_stop_flag().store(false);
        preview::render_pause_flag().store(false);
    }

    // Size and digest are taken from the same bytes that are served, so the archive passes both
    // checks. A test that changes `served_` afterwards without calling this again gets a mismatch
    // on purpose.
    void set_archive(const std::vector<test::ZipEntry>& entries) {
        served_ = test::zip_bytes(scratch_.root(), entries);
        config_.expected_size = served_.size();
        config_.expected_sha256 = base::bytes_sha256_hex(served_);
    }

    void serve(httplib::Response& res) {
        // Counted before the reply is chosen, so refused and broken replies count as requests too.
        requests_.fetch_add(1);
        res.status = status_;
        // The target has no handler on this server. A client that followed the redirect would end
        // with a different reply, and so a different message, from the one the tests expect.
        if (status_ >= 300 && status_ <= 399) res.set_header("Location", "https://localhost/elsewhere.zip");
        switch (body_) {
            case Body::plain:
                res.set_content(served_, "application/zip");
                break;
            case Body::announced:
                // The declared length comes from `announced_` while the bytes come from `served_`.
                // Once those run out n is 0 and the provider returns false, which breaks off the
                // reply instead of padding it.
                res.set_content_provider(announced_, "application/zip",
                                         [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             const std::size_t n = std::min<std::size_t>(65536, served_.size() - offset);
                                             return n > 0 && sink.write(served_.data() + offset, n);
                                         });
                break;
            case Body::chunked:
                res.set_chunked_content_provider("application/zip", [this](std::size_t offset, httplib::DataSink& sink) {
                    // A chunked body has no length, so `done()` is what marks its regular end.
                    // Returning false here would look like a broken transfer instead.
                    if (offset >= served_.size()) {
                        sink.done();
                        return true;
                    }
                    const std::size_t n = std::min<std::size_t>(65536, served_.size() - offset);
                    return sink.write(served_.data() + offset, n);
                });
                break;
            case Body::stall:
                res.set_chunked_content_provider("application/zip", [this](std::size_t offset, httplib::DataSink& sink) {
                    // The first call sends 16 bytes so that the client has a reply under way. The
                    // second waits for the gate, at most 30 seconds, and then aborts the body.
                    if (offset == 0) return sink.write(served_.data(), 16);
                    release_.wait_for(std::chrono::seconds(30));
                    return false;
                });
                break;
            case Body::drip:
                res.set_chunked_content_provider("application/zip", [this](std::size_t offset, httplib::DataSink& sink) {
                    // One byte, then a pause that ends early only when the test is over.
                    if (offset > 0 && release_.wait_for(std::chrono::milliseconds(20))) return false;
                    // The offset keeps growing, and the remainder wraps it back to the start of
                    // the archive, so the body can go on without end.
                    return sink.write(served_.data() + offset % served_.size(), 1);
                });
                break;
            case Body::stop_midway:
                res.set_chunked_content_provider("application/zip", [this](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= served_.size()) {
                        sink.done();
                        return true;
                    }
                    // The offset is 0 on the first call, so the flag goes up only after 64 bytes
                    // have been handed over. The stop thus falls inside the body and not before
                    // the request.
                    if (offset > 0) preview::render_stop_flag().store(true);
                    return sink.write(served_.data() + offset, std::min<std::size_t>(64, served_.size() - offset));
                });
                break;
        }
    }

    // The scoped configuration lasts for this call only, so changes a test makes to `config_` take
    // effect at the next call. `renderer` selects which template must be present for the scene to
    // count as ready.
    std::expected<MaxPreviewSceneOutcome, std::string> ensure(std::size_t renderer) {
        preview::ScopedMaxPreviewSceneConfig scoped(config_);
        return preview::ensure_max_preview_scene(scene_dir_, renderer);
    }

    // A folder that holds the two base templates with the given tag in their bytes.
    void install_old_scene(const std::string& tag, bool with_vray = true) {
        // The tag makes the old bytes recognisable after a failed run. Leaving out the V-Ray
        // template makes renderer 1 not ready, which forces `ensure(1)` into the download while
        // the old Corona file can still be checked.
        test::ScratchDir::write_at(scene_dir_ / test::corona_template, "old corona" + tag);
        if (with_vray) test::ScratchDir::write_at(scene_dir_ / test::vray_template, "old vray" + tag);
        test::ScratchDir::write_at(scene_dir_ / test::scene_hdr, "old hdr" + tag);
    }

    // Compares the whole message, so any change of wording or of a number in it fails the test.
    // The ASSERT leaves only this helper; the calling test goes on.
    void expect_failure(std::size_t renderer, const std::string& message) {
        const auto result = ensure(renderer);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), message);
    }

    // Either the scene folder stands alone in its parent or the parent is empty; a temporary
    // download, install folder or backup would show up as a further name. A parent that was never
    // created counts as clean.
    void expect_clean_parent() {
        if (!fs::exists(scene_dir_.parent_path())) return;
        EXPECT_EQ(parent_entries(scene_dir_),
                  fs::exists(scene_dir_) ? std::vector<std::string>{"v4"} : std::vector<std::string>{});
    }

    test::LibrarySandbox sandbox_{"max"};
    test::ScratchDir scratch_;
    // Must stay below `scratch_`, because members are built in order of declaration and the
    // certificate path is formed from that folder.
    TestCertificate certificate_{scratch_ / "ca.pem"};
    base::ScopedVendorWebHost vendor_host_{"localhost"};
    std::unique_ptr<LocalHttpServer> server_;
    Gate release_;
    std::string served_;
    int status_ = 200;
    Body body_ = Body::plain;
    std::size_t announced_ = 0;
    // Atomic because the server's threads count while the test thread reads and resets.
    std::atomic<int> requests_{0};
    base::NetworkTaskLimiter limiter_;
    preview::MaxPreviewSceneConfig config_;
    fs::path scene_dir_;
};

TEST_F(MaxPreviewScene, TwoTemplateArchiveInstallsAndAnInstalledSetStaysAsItIs) {
    ASSERT_EQ(ensure(0), MaxPreviewSceneOutcome::ready);
    EXPECT_EQ(requests_.load(), 1);
    EXPECT_EQ(test::ScratchDir::read(scene_dir_ / test::vray_template), "vray scene");
    EXPECT_EQ(test::ScratchDir::read(scene_dir_ / test::scene_hdr), "hdr pixels");
    expect_clean_parent();
    EXPECT_EQ(limiter_.slots_in_use(), 0u);

    // V-Ray is ready without a request; FStorm downloads the same archive, which changes nothing.
    ASSERT_EQ(ensure(1), MaxPreviewSceneOutcome::ready);
    EXPECT_EQ(requests_.load(), 1);
    // A swap by rename would put another folder, with another inode, at this path. Equal inodes
    // afterwards show that nothing was replaced, which equal contents alone could not.
    const ino_t folder = inode_of(scene_dir_);
    const ino_t corona = inode_of(scene_dir_ / test::corona_template);
    expect_failure(2, "暂不支持为 FStorm 材质自动生成预览，请稍后再试。");
    EXPECT_EQ(requests_.load(), 2);
    EXPECT_EQ(inode_of(scene_dir_), folder);
    EXPECT_EQ(inode_of(scene_dir_ / test::corona_template), corona);
    EXPECT_EQ(test::ScratchDir::read(scene_dir_ / test::corona_template), "corona scene");
    expect_clean_parent();
}

TEST_F(MaxPreviewScene, AnOlderSceneIsSwappedOutAndItsBackupRemoved) {
    install_old_scene("", false);  // V-Ray missing: not ready
    // This archive holds further templates, D5 among them, and the suffix in its bytes tells the
    // new files from the old ones.
    set_archive(test::scene_entries(true, " new"));
    body_ = Body::chunked;  // no announced length
    ASSERT_EQ(ensure(1), MaxPreviewSceneOutcome::ready);
    EXPECT_EQ(test::ScratchDir::read(scene_dir_ / test::corona_template), "corona scene new");
    EXPECT_EQ(test::ScratchDir::read(scene_dir_ / test::d5_template), "d5 scene new");
    expect_clean_parent();
    // Renderer 3 is served by the D5 template that came with the first download, so the request
    // count stays at 1.
    EXPECT_EQ(ensure(3), MaxPreviewSceneOutcome::ready);
    EXPECT_EQ(requests_.load(), 1);
}

TEST_F(MaxPreviewScene, ReadinessLooksAtTheEntriesThemselves) {
    install_old_scene("");
    EXPECT_TRUE(preview::max_preview_scene_ready(scene_dir_, 0));
    // The installed set holds templates for renderers 0 and 1 only, so a sound folder still does
    // not answer for the others.
    EXPECT_FALSE(preview::max_preview_scene_ready(scene_dir_, 2));
    EXPECT_FALSE(preview::max_preview_scene_ready(scene_dir_, 4));

    // Ready is answered at once, also while another thread holds the scene lock.
    std::latch held(1);
    Gate done;
    std::thread holder([&] {
        auto lock = preview::max_preview_scene_lock().lock();
        held.count_down();
        done.wait_for(std::chrono::seconds(30));
    });
    // Waits until the other thread has the lock; otherwise `ensure` could run before it and the
    // check would show nothing. The holder's own wait is limited to 30 seconds, so the join cannot
    // hang for good.
    held.wait();
    EXPECT_EQ(ensure(0), MaxPreviewSceneOutcome::ready);
    done.open();
    holder.join();
    EXPECT_EQ(requests_.load(), 0);

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> damage;
    };
    // Each case spoils one thing in a complete scene. The link cases keep the real file or folder
    // with its content under another name, so they are refused only if the entry itself is
    // examined and the link is not followed.
    const std::vector<Case> cases = {
        {"empty template", [](const fs::path& d) { test::ScratchDir::write_at(d / test::corona_template, ""); }},
        {"template link",
         [](const fs::path& d) {
             fs::rename(d / test::corona_template, d / "real.max");
             fs::create_symlink(d / "real.max", d / test::corona_template);
         }},
        {"assets link",
         [](const fs::path& d) {
             fs::rename(d / "assets", d / "real-assets");
             fs::create_directory_symlink(d / "real-assets", d / "assets");
         }},
        {"empty HDR", [](const fs::path& d) { test::ScratchDir::write_at(d / test::scene_hdr, ""); }},
        {"folder link",
         [](const fs::path& d) {
             fs::rename(d, d.parent_path() / "real-v4");
             fs::create_directory_symlink(d.parent_path() / "real-v4", d);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the parent and not just the scene, because the "folder link" case leaves
        // `real-v4` beside it.
        fs::remove_all(scene_dir_.parent_path());
        install_old_scene("");
        // Proves that the scene was sound before the damage, so the two refusals below can come
        // only from the damage.
        ASSERT_TRUE(preview::max_preview_scene_has_base_templates(scene_dir_));
        c.damage(scene_dir_);
        EXPECT_FALSE(preview::max_preview_scene_ready(scene_dir_, 0));
        EXPECT_FALSE(preview::max_preview_scene_has_base_templates(scene_dir_));
    }
}

TEST_F(MaxPreviewScene, RepliesAreCheckedBeforeAnyBodyIsKept) {
    // Without the V-Ray template renderer 1 is not ready, so every case really sends a request;
    // the tagged Corona file shows that nothing was replaced.
    install_old_scene(" kept", false);
    struct Case {
        std::string name;
        int status;
        Body body;
        std::size_t announced;
        std::string message;
    };
    // The cap is 100 × 1024 × 1024 = 104,857,600 bytes, so 104,857,601 is the smallest length
    // above it. A 0 in the `announced` column stands for one byte more than the archive.
    const std::vector<Case> cases = {
        {"301", 301, Body::plain, 0, "3ds Max 高质量材质预览场景下载发生重定向，已停止下载。"},
        {"302", 302, Body::plain, 0, "3ds Max 高质量材质预览场景下载发生重定向，已停止下载。"},
        {"404", 404, Body::plain, 0, "下载 3ds Max 高质量材质预览场景失败：服务器返回 HTTP 404"},
        {"above the cap", 200, Body::announced, 104'857'601, "3ds Max 高质量材质预览场景压缩包超过 100 MiB，已停止下载。"},
        {"other length", 200, Body::announced, 0,
         "3ds Max 高质量材质预览场景压缩包大小异常：期望 " + std::to_string(served_.size()) + " 字节，服务器返回 " +
             std::to_string(served_.size() + 1) + " 字节。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        requests_.store(0);
        status_ = c.status;
        body_ = c.body;
        announced_ = c.announced != 0 ? c.announced : served_.size() + 1;
        expect_failure(1, c.message);
        // Exactly one request per case: the download is neither repeated nor carried on at a
        // redirect's target.
        EXPECT_EQ(requests_.load(), 1);
        EXPECT_EQ(test::ScratchDir::read(scene_dir_ / test::corona_template), "old corona kept");
        expect_clean_parent();
    }
}

TEST_F(MaxPreviewScene, BodiesThatBreakTheLimitsOrTheDigestInstallNothing) {
    install_old_scene(" kept", false);
    // A body growing past the cap without a length (a small cap stands in for 100 MiB).
    config_.size_cap = 200'000;
    const std::string archive = served_;
    // 1,000,000 bytes are five times the lowered cap, and no length is declared, so only counting
    // the bytes as they arrive can stop the download. The message names 100 MiB whatever cap is
    // configured.
    served_ = std::string(1'000'000, 'z');
    body_ = Body::chunked;
    expect_failure(1, "3ds Max 高质量材质预览场景压缩包超过 100 MiB，已停止下载。");
    expect_clean_parent();

    // One changed byte.
    config_.size_cap = 104'857'600;
    served_ = archive;
    // Flipping one bit leaves the length as it was, so the size check passes and the digest has to
    // find the change.
    served_[served_.size() / 2] ^= 0x20;
    const std::string actual = base::bytes_sha256_hex(served_);
    config_.expected_sha256 = base::bytes_sha256_hex(archive);
    // The expected digest is put in capitals, and the message must show it as configured. The cast
    // to unsigned char is needed because `toupper` is undefined for negative values.
    for (auto& c : config_.expected_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expect_failure(1, "3ds Max 高质量材质预览场景 SHA-256 校验失败：期望 " + config_.expected_sha256 + "，实际 " + actual +
                          "。下载文件已丢弃。");
    EXPECT_EQ(test::ScratchDir::read(scene_dir_ / test::corona_template), "old corona kept");
    expect_clean_parent();

    // The digest is compared ignoring case.
    served_ = archive;
    EXPECT_EQ(ensure(1), MaxPreviewSceneOutcome::ready);

    // A short chunked body.
    fs::remove_all(scene_dir_);
    // The run before left a ready scene, which would be accepted without a download, hence the
    // removal. One byte is missing and no length was declared, so only the count of the finished
    // body can tell.
    served_ = archive.substr(0, archive.size() - 1);
    expect_failure(1, "3ds Max 高质量材质预览场景压缩包大小校验失败：期望 " + std::to_string(archive.size()) +
                          " 字节，实际 " + std::to_string(archive.size() - 1) + " 字节。");
    expect_clean_parent();
}

TEST_F(MaxPreviewScene, StalledAndEndlessBodiesAreCutOff) {
    // 300 ms is far below the 30 seconds the server would stay silent, so the client's read
    // timeout ends the transfer.
    config_.client.read_timeout = std::chrono::milliseconds(300);
    body_ = Body::stall;
    auto result = ensure(0);
    ASSERT_FALSE(result.has_value());
    // Only the beginning is compared, since the rest is the reason reported for the failed read.
    EXPECT_TRUE(result.error().starts_with("读取 3ds Max 高质量材质预览场景下载失败：")) << result.error();
    expect_clean_parent();

    // A byte arrives about every 20 ms, so the 15-second read timeout never comes into play and
    // only the 400 ms limit on the whole download can end it. The message speaks of 10 minutes
    // whatever limit is set.
    config_.client.read_timeout = std::chrono::milliseconds(15000);
    config_.time_limit = std::chrono::milliseconds(400);
    body_ = Body::drip;
    expect_failure(0, "3ds Max 高质量材质预览场景下载超过 10 分钟，已取消。");
    expect_clean_parent();
}

TEST_F(MaxPreviewScene, StopsEndTheProcedureAndLeaveTheSceneAsItWas) {
    // An interruption is a regular outcome and not an error, so the result must hold a value. The
    // helper clears the stop flag at its end, ready for the next stage, but leaves a pause flag
    // alone.
    const auto expect_interrupted_cleanly = [&](const char* when) {
        SCOPED_TRACE(when);
        const auto result = ensure(1);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, MaxPreviewSceneOutcome::interrupted);
        EXPECT_EQ(test::ScratchDir::read(scene_dir_ / test::corona_template), "old corona kept");
        expect_clean_parent();
        EXPECT_TRUE(preview::max_preview_scene_lock().lock().has_value());  // released
        preview::render_stop_flag().store(false);
    };
    install_old_scene(" kept", false);

    // While all four slots are held: the stop comes as the procedure starts to wait.
    base::NetworkTaskLimiter waiting_limiter([] { preview::render_stop_flag().store(true); });
    config_.limiter = &waiting_limiter;
    {
        // The permits live in this block, so all four slots are free again at its end. Inside it
        // the count must stay at 4, which shows that the interrupted call neither took nor gave
        // back a slot.
        std::vector<base::NetworkTaskPermit> full;
        for (int i = 0; i < 4; ++i)
            full.push_back(std::move(**waiting_limiter.acquire_within(std::chrono::milliseconds(0))));
        expect_interrupted_cleanly("waiting for a slot");
        EXPECT_EQ(waiting_limiter.slots_in_use(), 4u);
    }
    EXPECT_EQ(waiting_limiter.slots_in_use(), 0u);
    config_.limiter = &limiter_;
    EXPECT_EQ(requests_.load(), 0);

    // While the body flows.
    body_ = Body::stop_midway;
    expect_interrupted_cleanly("downloading");
    EXPECT_EQ(limiter_.slots_in_use(), 0u);

    // Just before the swap.
    body_ = Body::plain;
    // Raises the flag once the download is complete, to show that a stop is still honoured when
    // only the exchange of folders remains.
    config_.before_swap = [] { preview::render_stop_flag().store(true); };
    expect_interrupted_cleanly("before the swap");
    config_.before_swap = nullptr;
    EXPECT_EQ(limiter_.slots_in_use(), 0u);

    // A pause flag counts too.
    preview::render_pause_flag().store(true);
    requests_.store(0);
    expect_interrupted_cleanly("paused");
    preview::render_pause_flag().store(false);
    EXPECT_EQ(requests_.load(), 0);
}

TEST_F(MaxPreviewScene, TheQueueFileRequestsCountAndADamagedFileDoesNot) {
    install_old_scene(" kept", false);
    const fs::path queue = *preview::render_queue_path_for_workspace("max");
    ResourceRenderQueueStore file = test::queue_of({test::queue_item("m")}, true);
    // This stop is written in the queue file while the in-memory flags stay clear, so the
    // interruption below can only come from reading that file.
    file.stop_requested = true;
    ASSERT_TRUE(preview::save_render_queue_store(test::queue_lock(), queue, file).has_value());
    EXPECT_TRUE(preview::render_run_interrupt_requested());
    EXPECT_EQ(ensure(1), MaxPreviewSceneOutcome::interrupted);
    EXPECT_EQ(requests_.load(), 0);

    test::ScratchDir::write_at(queue, "{damaged");
    // Captured to check the message, which must end its line. The damaged file counts as no
    // request to stop, so the scene is installed afterwards.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(preview::render_run_interrupt_requested());
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("渲染队列文件已损坏"), std::string::npos) << printed;
    EXPECT_TRUE(printed.ends_with("\n"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(ensure(1), MaxPreviewSceneOutcome::ready);
    // The same damaged-file lines as above, once per stop check.
    (void)testing::internal::GetCapturedStderr();
}

TEST_F(MaxPreviewScene, AFailedSwapRestoresTheInstalledFolder) {
    install_old_scene(" kept", false);
    const fs::path temp = scene_dir_.parent_path() / ".v4-install-7";
    // Called again for each case, because every pass ends by removing this folder.
    const auto make_temp = [&] {
        test::ScratchDir::write_at(temp / test::corona_template, "new corona");
        test::ScratchDir::write_at(temp / test::vray_template, "new vray");
        test::ScratchDir::write_at(temp / test::scene_hdr, "new hdr");
    };
    struct Case {
        std::string name;
        std::vector<int> failing_calls;  // 1: scene to backup, 2: temp to scene, 3: backup back
        std::string message;
    };
    // Two different error codes show which failure each part of the message reports: EXDEV for the
    // first failing rename, EIO for the failed restore.
    const std::string exdev = platform::errno_text(EXDEV);
    const std::string eio = platform::errno_text(EIO);
    const std::vector<Case> cases = {
        {"staging fails", {1}, "暂存旧 3ds Max 高质量材质预览场景目录失败：" + exdev},
        {"second rename fails", {2}, "原子安装 3ds Max 高质量材质预览场景失败：" + exdev},
        {"restore fails too", {2, 3}, "原子安装 3ds Max 高质量材质预览场景失败：" + exdev + "；恢复原目录也失败：" + eio},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_temp();
        int calls = 0;
        // Calls not listed for the case do the real rename, so the folders on disk move as they
        // would outside the test. With {2, 3} the first call moves the scene to the backup, the
        // second fails, and so does the way back.
        config_.rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
            ++calls;
            if (std::find(c.failing_calls.begin(), c.failing_calls.end(), calls) != c.failing_calls.end())
                return std::error_code(calls == 3 ? EIO : EXDEV, std::generic_category());
            std::error_code ec;
            fs::rename(from, to, ec);
            return ec;
        };
        preview::ScopedMaxPreviewSceneConfig scoped(config_);
        const auto result = preview::install_scene_atomically(temp, scene_dir_, "7");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.message);
        const fs::path backup = scene_dir_.parent_path() / ".v4-backup-7";
        // When the restore fails too, the old scene survives only in the backup folder. The test
        // checks that it is there and moves it back, so that the next case starts from an
        // installed scene.
        if (c.failing_calls.size() == 2) {
            EXPECT_FALSE(fs::exists(scene_dir_));
            ASSERT_TRUE(fs::exists(backup));
            fs::rename(backup, scene_dir_);
        }
        EXPECT_EQ(test::ScratchDir::read(scene_dir_ / test::corona_template), "old corona kept");
        EXPECT_FALSE(fs::exists(backup));
        fs::remove_all(temp);
    }

    // Without a seam: the backup is taken, the new folder moved in and the backup removed.
    config_.rename = nullptr;
    make_temp();
    preview::ScopedMaxPreviewSceneConfig scoped(config_);
    // The suffix names the backup only; the new folder is taken from the path passed in, which
    // still ends in 7.
    ASSERT_TRUE(preview::install_scene_atomically(temp, scene_dir_, "8").has_value());
    EXPECT_EQ(test::ScratchDir::read(scene_dir_ / test::corona_template), "new corona");
    expect_clean_parent();
}

TEST(MaxPreviewSceneNames, SuffixAndSceneFileSet) {
    const std::string suffix = preview::unique_temp_suffix();
    EXPECT_TRUE(suffix.starts_with(std::to_string(::getpid()) + "-")) << suffix;
    // The dash takes one of the extra characters, so at least ten must follow it.
    EXPECT_GT(suffix.size(), std::to_string(::getpid()).size() + 10);

    test::ScratchDir scratch;
    // A folder that does not exist gives an empty set, not an error.
    EXPECT_TRUE(preview::list_scene_files(scratch / "missing").empty());
    scratch.write("a-material-preview-template.max", "");           // empty files count by name
    fs::create_directory(scratch / "b-material-preview-template.max");  // so do folders
    scratch.write("notes.txt", "x");
    // Unlike the templates, an HDR file has to have content: it is absent from the set below while
    // empty and present once it holds three bytes.
    scratch.write("assets/室内11.exr", "");
    EXPECT_EQ(preview::list_scene_files(scratch.root()),
              (std::set<std::string>{"a-material-preview-template.max", "b-material-preview-template.max"}));
    scratch.write("assets/室内11.exr", "hdr");
    EXPECT_EQ(preview::list_scene_files(scratch.root()).count("室内11.exr"), 1u);
}

}  // namespace
