#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "comfyui/comfyui_commands.hpp"
#include "comfyui/custom_node_install.hpp"
#include "comfyui/download_agent.hpp"
#include "comfyui/install_settings.hpp"
#include "fakes/comfyui_trees.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/node_zip_fixtures.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using test::FakeGithub;
using test::GithubReply;
using test::NodeZipEntry;
namespace fs = std::filesystem;

const std::string missing_init = "节点 ZIP 缺少根目录 __init__.py，已拒绝安装。";

// Every path below the folder, relative, with "/" after folders.
std::set<std::string> tree_of(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = fs::relative(it->path(), folder).string();
        if (it->is_directory() && !it->is_symlink()) name += "/";
        names.insert(name);
    }
    return names;
}

std::string text_of(const fs::path& file) { return test::read_binary(file); }

// A ComfyUI folder with custom_nodes and a place for archives.
class NodeZipInstall : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "custom_nodes" / "already");
        test::write_text(root() / "custom_nodes" / "loose.txt", "kept");
    }
    fs::path root() const { return dir_ / "ComfyUI"; }
    fs::path custom_nodes() const { return root() / "custom_nodes"; }
    fs::path archive(const std::string& file_name, const std::vector<NodeZipEntry>& entries) const {
        return test::write_node_zip(dir_ / "archives" / file_name, entries);
    }

    test::ScratchDir dir_;
};

TEST_F(NodeZipInstall, SingleRootFolderBecomesThePackageFolder) {
    const auto zip = archive("pkg.zip", {NodeZipEntry::folder("repo-main/"), NodeZipEntry::file("repo-main/__init__.py", "init"),
                                         NodeZipEntry::folder("repo-main/nodes/"),
                                         NodeZipEntry::file("repo-main/nodes/a.py", "a"),
                                         NodeZipEntry::file("repo-main\\web\\b.js", "b")});
    const auto installed = install_custom_node_zip(zip, root());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, fs::canonical(custom_nodes()) / "pkg");
    EXPECT_EQ(tree_of(custom_nodes() / "pkg"),
              (std::set<std::string>{"__init__.py", "nodes/", "nodes/a.py", "web/", "web/b.js"}));
    EXPECT_EQ(text_of(custom_nodes() / "pkg" / "nodes" / "a.py"), "a");
    EXPECT_EQ(tree_of(custom_nodes()).count(".node-install-1/"), 0u);
    // Files are never made executable, whatever the archive says.
    struct stat info {};
    ASSERT_EQ(::stat((custom_nodes() / "pkg" / "__init__.py").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0111, 0u);
}

TEST_F(NodeZipInstall, FilesAtTheTopAreInstalledAsTheyAreWithATopInit) {
    const auto zip = archive("top.zip", {NodeZipEntry::file("__init__.py"), NodeZipEntry::file("lib/util.py")});
    const auto installed = install_custom_node_zip(zip, root());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(tree_of(*installed), (std::set<std::string>{"__init__.py", "lib/", "lib/util.py"}));

    // Without __init__.py where the package starts: refused, nothing left behind.
    const auto before = tree_of(custom_nodes());
    for (const auto& entries : std::vector<std::vector<NodeZipEntry>>{
             {NodeZipEntry::file("a/__init__.py"), NodeZipEntry::file("b/x.py")},  // two roots
             {NodeZipEntry::file("repo/x.py"), NodeZipEntry::file("repo/sub/__init__.py")},
             {NodeZipEntry::folder("repo/"), NodeZipEntry::folder("repo/__init__.py/")},  // no file at all
         }) {
        const auto refused = install_custom_node_zip(archive("bad.zip", entries), root());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), missing_init);
        EXPECT_EQ(tree_of(custom_nodes()), before);
    }
}

TEST_F(NodeZipInstall, UnsafeArchivesAreRefusedAndLeaveCustomNodesAsItWas) {
    struct Case {
        const char* what;
        std::vector<NodeZipEntry> entries;
        std::string message;
    };
    std::vector<NodeZipEntry> too_many;
    too_many.push_back(NodeZipEntry::file("__init__.py"));
    for (int i = 1; i < 20'001; ++i) too_many.push_back(NodeZipEntry::file("f" + std::to_string(i) + ".py", ""));
    const std::vector<Case> cases = {
        {"symbolic link", {NodeZipEntry::file("p/__init__.py"), NodeZipEntry::with_mode("p/link", 0120777, "/etc/passwd")},
         "节点 ZIP 包包含链接或特殊文件，已拒绝安装。"},
        {"device", {NodeZipEntry::file("p/__init__.py"), NodeZipEntry::with_mode("p/dev", 0020644)},
         "节点 ZIP 包包含链接或特殊文件，已拒绝安装。"},
        {"parent", {NodeZipEntry::file("p/__init__.py"), NodeZipEntry::file("../evil.py")},
         "节点 ZIP 包包含越界路径，已拒绝安装。"},
        {"deep parent", {NodeZipEntry::file("p/__init__.py"), NodeZipEntry::file("p/../../evil.py")},
         "节点 ZIP 包包含越界路径，已拒绝安装。"},
        {"absolute", {NodeZipEntry::file("p/__init__.py"), NodeZipEntry::file("/tmp/evil.py")},
         "节点 ZIP 包包含越界路径，已拒绝安装。"},
        {"backslash parent", {NodeZipEntry::file("p/__init__.py"), NodeZipEntry::file("p\\..\\..\\evil.py")},
         "节点 ZIP 包包含越界路径，已拒绝安装。"},
        {"backslash inside", {NodeZipEntry::file("p/__init__.py"), NodeZipEntry::file("a\\..\\b")},
         "节点 ZIP 包包含不安全路径。"},
        {"device name", {NodeZipEntry::file("pkg/__init__.py"), NodeZipEntry::file("pkg/con.txt")},
         "节点 ZIP 包包含不安全目录名。"},
        {"device root", {NodeZipEntry::file("aux/__init__.py")}, "节点 ZIP 包包含不安全目录名。"},
        {"trailing dot", {NodeZipEntry::file("p/__init__.py"), NodeZipEntry::file("p/x./y.py")},
         "节点 ZIP 包包含不安全目录名。"},
        {"empty", {}, "节点 ZIP 包为空或文件数量超过安全上限。"},
        {"20,001 entries", too_many, "节点 ZIP 包为空或文件数量超过安全上限。"},
        {"same file twice", {NodeZipEntry::file("p/__init__.py"), NodeZipEntry::file("p\\__init__.py")},
         "无法写入节点文件：File exists"},
    };
    const auto before = tree_of(custom_nodes());
    for (const auto& c : cases) {
        const auto refused = install_custom_node_zip(archive("pkg.zip", c.entries), root());
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error(), c.message) << c.what;
        EXPECT_EQ(tree_of(custom_nodes()), before) << c.what;
    }

    // Not a ZIP at all.
    test::write_text(dir_ / "archives" / "junk.zip", std::string(4096, 'j'));
    const auto junk = install_custom_node_zip(dir_ / "archives" / "junk.zip", root());
    ASSERT_FALSE(junk);
    EXPECT_TRUE(junk.error().starts_with("节点 ZIP 包已损坏：")) << junk.error();
    EXPECT_EQ(tree_of(custom_nodes()), before);
}

TEST_F(NodeZipInstall, DeclaredContentMayReachTwoGibibytesButNotPassThem) {
    // __init__.py holds 10 bytes; big.bin declares the rest up to the limit, or one byte more.
    const auto build = [&](std::uint32_t big) {
        const auto zip = archive("pkg.zip", {NodeZipEntry::file("p/__init__.py", "0123456789"),
                                             NodeZipEntry::file("p/big.bin", "small")});
        test::declare_node_zip_entry_size(zip, "p/big.bin", big);
        return zip;
    };
    const auto before = tree_of(custom_nodes());
    const auto over = install_custom_node_zip(build(2'147'483'648u - 10 + 1), root());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "节点 ZIP 解压后超过 2 GiB 安全上限。");
    EXPECT_EQ(tree_of(custom_nodes()), before);

    // Exactly 2 GiB passes the size test; the entry then fails only because it lies about its size.
    const auto exact = install_custom_node_zip(build(2'147'483'648u - 10), root());
    ASSERT_FALSE(exact);
    EXPECT_TRUE(exact.error().starts_with("无法解压节点文件：")) << exact.error();
    EXPECT_EQ(tree_of(custom_nodes()), before);
}

TEST_F(NodeZipInstall, AnExistingPackageFolderCountsAsInstalledAndAnythingElseIsRefused) {
    // The archive is not even opened.
    test::write_text(dir_ / "archives" / "already.zip", "not a zip");
    const auto existing = install_custom_node_zip(dir_ / "archives" / "already.zip", root());
    ASSERT_TRUE(existing) << existing.error();
    EXPECT_EQ(*existing, fs::canonical(custom_nodes()) / "already");

    const auto zip = archive("loose.txt.zip", {NodeZipEntry::file("__init__.py")});
    fs::create_directory_symlink(custom_nodes() / "already", custom_nodes() / "linked");
    const auto linked = archive("linked.zip", {NodeZipEntry::file("__init__.py")});
    for (const auto& refused_zip : {zip, linked}) {
        const auto refused = install_custom_node_zip(refused_zip, root());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "节点目标路径已存在，且不是可接受的目录。");
    }
    EXPECT_EQ(tree_of(custom_nodes() / "already"), std::set<std::string>{});
}

TEST_F(NodeZipInstall, ArchiveNamesThatCannotNameAFolderAreRefused) {
    for (const char* name : {"con.zip", ".hidden.zip", "trailing..zip"}) {
        const auto refused = install_custom_node_zip(archive(name, {NodeZipEntry::file("__init__.py")}), root());
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(), "节点安装目录名不安全。") << name;
    }
}

TEST_F(NodeZipInstall, AStaleExtractionFolderFailsThatInstallAndTheNextUsesTheFollowingNumber) {
    set_next_custom_node_extraction_number(7);
    fs::create_directory(custom_nodes() / ".node-install-7");
    fs::create_directory(custom_nodes() / ".node-install-9");
    const auto good = archive("good.zip", {NodeZipEntry::file("g/__init__.py")});
    const auto first = install_custom_node_zip(good, root());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "无法创建节点临时目录：File exists");
    const auto second = install_custom_node_zip(good, root());  // number 8
    ASSERT_TRUE(second) << second.error();
    const auto third = install_custom_node_zip(archive("other.zip", {NodeZipEntry::file("__init__.py")}), root());
    ASSERT_FALSE(third);  // number 9 is taken as well
    EXPECT_EQ(third.error(), "无法创建节点临时目录：File exists");
    EXPECT_TRUE(fs::is_directory(custom_nodes() / ".node-install-7"));
    EXPECT_TRUE(fs::is_directory(custom_nodes() / ".node-install-9"));
}

// ---- requirements ----------------------------------------------------------------------------

class NodeRequirements : public ::testing::Test {
protected:
    fs::path package() const { return dir_ / "custom_nodes" / "pkg"; }
    fs::path python(test::FakePython fake) const {
        fake.record = dir_ / "pip-record.json";
        return test::place_fake_python(dir_ / "python", fake);
    }
    std::optional<nlohmann::json> record() const {
        if (!fs::exists(dir_ / "pip-record.json")) return std::nullopt;
        return nlohmann::json::parse(text_of(dir_ / "pip-record.json"));
    }

    test::ScratchDir dir_;
};

TEST_F(NodeRequirements, PipRunsOnlyForARequirementsFileWithClosedInput) {
    fs::create_directories(package());
    const auto fake = python(test::FakePython::exiting(0));
    ASSERT_TRUE(install_custom_node_requirements(package(), fake.string()));
    EXPECT_FALSE(record()) << "pip ran without requirements.txt";

    test::write_text(package() / "requirements.txt", "numpy\n");
    const auto done = install_custom_node_requirements(package(), fake.string());
    ASSERT_TRUE(done) << done.error();
    const auto recorded = record();
    ASSERT_TRUE(recorded);
    EXPECT_EQ((*recorded)["arguments"], nlohmann::json({"-m", "pip", "install", "-r", "requirements.txt"}));
    EXPECT_EQ((*recorded)["workingDirectory"], package().string());
    EXPECT_EQ((*recorded)["stdin"], "/dev/null");
    EXPECT_EQ((*recorded)["stdinBytes"], 0);
}

TEST_F(NodeRequirements, MissingPythonAndPipFailuresAreReported) {
    test::write_text(package() / "requirements.txt", "numpy\n");
    const auto no_python = install_custom_node_requirements(package(), std::nullopt);
    ASSERT_FALSE(no_python);
    EXPECT_EQ(no_python.error(), "未找到嵌入式 Python，无法安装节点依赖。");

    test::FakePython failing = test::FakePython::exiting(1);
    failing.standard_error = "ERROR: no matching distribution \xff\n";
    const auto failed = install_custom_node_requirements(package(), python(failing).string());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "pip 安装依赖失败：ERROR: no matching distribution \xEF\xBF\xBD\n");

    const auto not_started = install_custom_node_requirements(package(), (dir_ / "no-python").string());
    ASSERT_FALSE(not_started);
    EXPECT_TRUE(not_started.error().starts_with("无法启动 pip：")) << not_started.error();
}

TEST_F(NodeRequirements, AHangingPipIsStoppedAtItsLimitOrByItsRun) {
    using namespace std::chrono_literals;
    test::write_text(package() / "requirements.txt", "numpy\n");
    // A pip that says what it is doing, then never ends (nor does the child it started).
    const fs::path hanging = dir_ / "hanging-python";
    test::write_text(hanging, "#!/bin/sh\necho 'Collecting numpy'\necho 'still resolving' >&2\n/bin/sleep 600 &\nexec /bin/sleep 600\n");
    ::chmod(hanging.c_str(), 0755);
    ComfyUiInstallSettings settings;
    settings.custom_node_pip_time_limit = 400ms;
    ScopedComfyUiInstallSettings limited(settings);

    const auto started = std::chrono::steady_clock::now();
    const auto timed_out = install_custom_node_requirements(package(), hanging.string());
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "pip 安装依赖超时（超过 1 秒），已停止：still resolving");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);

    settings.custom_node_pip_time_limit = 600s;
    ScopedComfyUiInstallSettings long_limit(settings);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::thread cancel([flag] {
        std::this_thread::sleep_for(100ms);
        flag->store(true);
    });
    const auto cancelled = install_custom_node_requirements(package(), hanging.string(), flag);
    cancel.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "节点依赖安装已取消。");
}

// ---- the archive download --------------------------------------------------------------------

const std::string repo = "owner/node-pack";
const std::string api_target = "api.github.test/repos/owner/node-pack";

std::string direct_target(const std::string& branch) {
    return "github.test/owner/node-pack/archive/refs/heads/" + branch + ".zip";
}
std::string direct_address(const std::string& branch) { return "https://" + direct_target(branch); }

// The four request targets of one branch: the mirrors in order, then the direct address.
std::vector<std::string> branch_targets(const std::string& branch) {
    return {"mirror1.test/" + direct_address(branch), "mirror2.test/" + direct_address(branch),
            "mirror3.test/" + direct_address(branch), direct_target(branch)};
}

class NodeArchiveFetch : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(work());
        good_archive_ = test::read_binary(test::write_node_zip(
            dir_ / "good.zip", {NodeZipEntry::file("node-pack-main/__init__.py", std::string(4096, '#'))}));
    }
    fs::path work() const { return dir_ / "work"; }
    std::expected<fs::path, std::string> fetch() { return fetch_custom_node_archive(repo, "pkg", work()); }
    std::vector<std::string> archive_targets() const {
        std::vector<std::string> out;
        for (const auto& target : fake_.github.targets())
            if (target != api_target) out.push_back(target);
        return out;
    }
    void refuse_api() {
        fake_.github.refuse(FakeGithub::api_host);
        fake_.reseat();
    }

    test::ScratchDir dir_;
    test::FakeGithubScope fake_{dir_.root()};
    std::string good_archive_;
};

TEST_F(NodeArchiveFetch, UnreachableApiTriesEightCandidatesAndKeepsOnlyTheLastError) {
    refuse_api();
    const auto fetched = fetch();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "所有下载源均失败：" + direct_address("master") + "：HTTP 404");
    auto expected = branch_targets("main");
    for (const auto& target : branch_targets("master")) expected.push_back(target);
    EXPECT_EQ(fake_.github.targets(), expected);
    EXPECT_FALSE(fs::exists(work() / "pkg.zip"));
}

TEST_F(NodeArchiveFetch, TheDefaultBranchAloneIsTriedWhenTheApiNamesIt) {
    fake_.github.set(api_target, GithubReply::of(R"({"default_branch":"dev","name":"node-pack"})"));
    fake_.github.set("mirror3.test/" + direct_address("dev"), GithubReply::of(good_archive_));
    const auto fetched = fetch();
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(*fetched, work() / "pkg.zip");
    EXPECT_EQ(test::read_binary(*fetched), good_archive_);
    const auto dev = branch_targets("dev");
    EXPECT_EQ(archive_targets(), std::vector<std::string>(dev.begin(), dev.begin() + 3));
    const auto requests = fake_.github.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().target, api_target);
    EXPECT_EQ(requests.front().headers.at("User-Agent"), "vantorel-manager");
}

TEST_F(NodeArchiveFetch, WithoutAUsableDefaultBranchMainThenMasterAreTried) {
    const std::vector<GithubReply> answers = {
        GithubReply::status_only(500),
        GithubReply::of(R"({"name":"node-pack"})"),
        GithubReply::of(R"({"default_branch":""})"),
        GithubReply::of(R"(["dev"])"),
        GithubReply::of("{\"default_branch\":\"dev\",\"pad\":\"" + std::string(1'048'576, 'x') + "\"}"),
        // Names that would change the address they go into count as unknown.
        GithubReply::of(R"({"default_branch":"../../evil"})"),
        GithubReply::of(R"({"default_branch":"a b"})"),
        GithubReply::of(R"({"default_branch":"-x"})"),
        GithubReply::of(R"({"default_branch":"x.lock"})"),
        GithubReply::of(R"({"default_branch":"x?y"})"),
    };
    fake_.github.set(direct_target("master"), GithubReply::of(good_archive_));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        fake_.github.set(api_target, answers[i]);
        const auto before = archive_targets().size();
        ASSERT_TRUE(fetch()) << i;
        auto targets = archive_targets();
        targets.erase(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(before));
        auto expected = branch_targets("main");
        for (const auto& target : branch_targets("master")) expected.push_back(target);
        EXPECT_EQ(targets, expected) << i;
    }
}

TEST_F(NodeArchiveFetch, BranchSegmentsArePercentEncoded) {
    EXPECT_EQ(custom_node_archive_candidates("o/r", std::string("feature/a#b")).back(),
              "https://github.test/o/r/archive/refs/heads/feature/a%23b.zip");
    EXPECT_EQ(custom_node_archive_candidates("o/r", std::nullopt).size(), 8u);
}

TEST_F(NodeArchiveFetch, AMissingRepositoryStopsBeforeAnyArchiveRequest) {
    fake_.github.set(api_target, GithubReply::status_only(404));
    const auto fetched = fetch();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "该节点对应的软件源不存在，无法自动安装，请手动安装该节点。");
    EXPECT_EQ(fake_.github.targets(), std::vector<std::string>{api_target});
}

TEST_F(NodeArchiveFetch, RepositoriesOutsideTheSoundFormAreRefusedBeforeAnyRequest) {
    for (const char* bad : {"", "owner", "a/b/c", "../x", "a/..", "a/.", "o/r?x=1", "o/r#f", "o /r", "o/r%2e",
                            "o_x/r", "/r", "o/"}) {
        const auto fetched = fetch_custom_node_archive(bad, "pkg", work());
        ASSERT_FALSE(fetched) << bad;
        EXPECT_EQ(fetched.error(), "该节点对应的软件源不存在，无法自动安装，请手动安装该节点。") << bad;
    }
    EXPECT_TRUE(fake_.github.targets().empty());
    EXPECT_TRUE(is_sound_github_repository("Owner-1/node.pack_2"));
}

TEST_F(NodeArchiveFetch, ASmallErrorPageFailsItsCandidateAndTheNextIsTried) {
    refuse_api();
    const std::string page = std::string(600, '<');
    fake_.github.set("mirror1.test/" + direct_address("main"), GithubReply::of(page));
    fake_.github.set("mirror2.test/" + direct_address("main"), GithubReply::of(good_archive_));
    const auto fetched = fetch();
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(test::read_binary(*fetched), good_archive_);  // the short page was truncated away
    EXPECT_EQ(fake_.github.targets().size(), 2u);

    // The same page as the last candidate names itself in the final message.
    test::ScratchDir other;
    test::FakeGithubScope quiet(other.root());
    quiet.github.refuse(FakeGithub::api_host);
    quiet.reseat();
    quiet.github.set(direct_target("master"), GithubReply::of(page));
    const auto failed = fetch_custom_node_archive(repo, "pkg", work());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "所有下载源均失败：" + direct_address("master") + "：下载内容过小（600 字节），可能不是有效 ZIP");
    EXPECT_FALSE(fs::exists(work() / "pkg.zip"));
}

TEST_F(NodeArchiveFetch, RedirectsOfACandidateAreFollowed) {
    refuse_api();
    fake_.github.set("mirror1.test/" + direct_address("main"), GithubReply::redirect("https://cdn.test/a"));
    fake_.github.set("cdn.test/a", GithubReply::redirect("/b", 307));
    fake_.github.set("cdn.test/b", GithubReply::of(good_archive_));
    const auto fetched = fetch();
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(test::read_binary(*fetched), good_archive_);
}

TEST_F(NodeArchiveFetch, ARedirectMayNotLeaveHttpsOrReachAPrivateAddress) {
    // The resolver of the fake hosts, except that private.test names an address of a private network.
    auto seams = fake_.github.seams();
    const auto loopback = seams.resolve;
    seams.resolve = [loopback](const std::string& host, std::uint16_t port)
        -> std::expected<std::vector<IpAddress>, std::string> {
        if (host == "private.test") return std::vector<IpAddress>{platform::Url::Ipv4{0x0a000005}};
        return loopback(host, port);
    };
    ScopedPinnedAgentSeams private_network(seams);
    struct Case {
        std::string location;
        std::string error;
    };
    const Case cases[] = {
        {"http://cdn.test/a", "请求失败：重定向到了非 HTTPS 地址 http://cdn.test/a"},
        {"https://private.test/a", "请求失败：重定向目标未通过校验（模型下载主机解析到了本机、内网或保留地址。）"},
        {"https://127.0.0.2/a", "请求失败：重定向目标未通过校验（模型下载地址指向本机、内网或保留地址。）"},
        {"https://10.0.0.5/a", "请求失败：重定向目标未通过校验（模型下载地址指向本机、内网或保留地址。）"},
    };
    fake_.github.set(api_target, GithubReply::of(R"({"default_branch":"dev"})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        fake_.github.set(direct_target("dev"), GithubReply::redirect(c.location));
        const auto fetched = fetch();
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error(), "所有下载源均失败：" + direct_address("dev") + "：" + c.error);
        EXPECT_FALSE(fs::exists(work() / "pkg.zip"));
    }
    for (const auto& target : fake_.github.targets()) EXPECT_FALSE(target.starts_with("cdn.test")) << target;

    // A hop to a configured host is taken: a mirror that sends the download on to GitHub.
    const auto archive = test::read_binary(
        test::write_node_zip(dir_ / "dev.zip", {NodeZipEntry::file("node-pack-dev/__init__.py", std::string(4096, '#'))}));
    fake_.github.set("mirror1.test/" + direct_address("dev"), GithubReply::redirect(direct_address("dev") + "?via=mirror"));
    fake_.github.set(direct_target("dev") + "?via=mirror", GithubReply::of(archive));
    const auto fetched = fetch();
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(test::read_binary(*fetched), archive);
}

TEST_F(NodeArchiveFetch, AnArchiveOverFiveHundredMebibytesFailsItsCandidate) {
    fake_.github.set(api_target, GithubReply::of(R"({"default_branch":"dev"})"));
    fake_.github.set(direct_target("dev"), GithubReply::generated(524'288'001));
    const auto fetched = fetch();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "所有下载源均失败：" + direct_address("dev") + "：节点包超过 500 MB 安全上限");
    EXPECT_FALSE(fs::exists(work() / "pkg.zip"));
}

// ---- the command -------------------------------------------------------------------------------

class InstallCustomNodeCommand : public ::testing::Test {
protected:
    fs::path root() { return commands_.box() / "ComfyUI"; }
    fs::path custom_nodes() { return root() / "custom_nodes"; }
    fs::path area() { return custom_nodes() / ".node-download-tmp"; }
    fs::path pip_record() { return commands_.box() / "pip-record.json"; }

    // A checkout with its virtual environment's fake Python, recording pip's start.
    void install_comfyui(test::FakePython python = test::FakePython::exiting(0)) {
        python.record = pip_record();
        test::make_venv_tree(root(), python);
        commands_.write_settings(root(), 8188);
    }
    // Serves a single-root archive of the package on the first mirror for branch dev.
    void serve(const std::vector<NodeZipEntry>& entries) {
        github_.github.set("api.github.test/repos/owner/node-pack", GithubReply::of(R"({"default_branch":"dev"})"));
        const auto zip = test::write_node_zip(commands_.box() / "served.zip", entries);
        github_.github.set("mirror1.test/https://github.test/owner/node-pack/archive/refs/heads/dev.zip",
                           GithubReply::of(test::read_binary(zip)));
    }
    platform::Answer install(const std::string& package, const std::string& repository = "owner/node-pack") {
        return commands_.call("download_and_install_custom_node", {{"repo", repository}, {"packageName", package}});
    }
    static std::string message(const platform::Answer& answer) {
        return answer.ok ? nlohmann::json::parse(answer.text).get<std::string>() : answer.text;
    }

    // The fake hosts keep their certificate in a folder of the scratch space.
    static fs::path made(const fs::path& folder) {
        fs::create_directories(folder);
        return folder;
    }

    test::ComfyUiCommands commands_;
    test::FakeGithubScope github_{made(commands_.box() / "github")};
};

const std::vector<NodeZipEntry> package_with_requirements = {
    NodeZipEntry::file("node-pack-dev/__init__.py", std::string(2048, '#')),
    NodeZipEntry::file("node-pack-dev/requirements.txt", "numpy\n")};

TEST_F(InstallCustomNodeCommand, InstallsThePackageRunsPipAndCleansTheWorkFolder) {
    install_comfyui();
    serve(package_with_requirements);
    test::write_text(area() / "pkg" / "stale.zip", "from an interrupted install");
    const auto answer = install("pkg");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(message(answer), "已安装 pkg");
    EXPECT_EQ(tree_of(custom_nodes() / "pkg"), (std::set<std::string>{"__init__.py", "requirements.txt"}));
    const auto recorded = nlohmann::json::parse(text_of(pip_record()));
    EXPECT_EQ(recorded["workingDirectory"], fs::canonical(custom_nodes() / "pkg").string());
    EXPECT_TRUE(fs::is_directory(area()));
    EXPECT_FALSE(fs::exists(area() / "pkg"));
}

TEST_F(InstallCustomNodeCommand, AnExistingPackageIsNotTouchedButPipRunsAgain) {
    install_comfyui();
    serve(package_with_requirements);
    test::write_text(custom_nodes() / "pkg" / "requirements.txt", "mine\n");
    const auto answer = install("pkg");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(message(answer), "已安装 pkg");
    EXPECT_EQ(tree_of(custom_nodes() / "pkg"), std::set<std::string>{"requirements.txt"});
    EXPECT_TRUE(fs::exists(pip_record()));
    EXPECT_EQ(github_.github.targets().size(), 2u);  // the archive was still downloaded
    EXPECT_FALSE(fs::exists(area() / "pkg"));
}

TEST_F(InstallCustomNodeCommand, APipFailureLeavesThePackageInstalled) {
    test::FakePython failing = test::FakePython::exiting(1);
    failing.standard_error = "ERROR: resolution impossible";
    install_comfyui(failing);
    serve(package_with_requirements);
    const auto answer = install("pkg");
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(message(answer), "pip 安装依赖失败：ERROR: resolution impossible");
    EXPECT_TRUE(fs::is_regular_file(custom_nodes() / "pkg" / "__init__.py"));
    EXPECT_FALSE(fs::exists(area() / "pkg"));
}

TEST_F(InstallCustomNodeCommand, WithoutAPythonThePackageIsInstalledAndTheAnswerSaysSo) {
    test::place_comfyui_app(root());
    commands_.write_settings(root(), 8188);
    serve(package_with_requirements);
    const auto answer = install("pkg");
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(message(answer), "未找到嵌入式 Python，无法安装节点依赖。");
    EXPECT_TRUE(fs::is_regular_file(custom_nodes() / "pkg" / "__init__.py"));
}

TEST_F(InstallCustomNodeCommand, RefusalsComeBeforeAnyRequestAndFailuresRemoveTheWorkFolder) {
    EXPECT_EQ(message(install("pkg")), "尚未导入 ComfyUI。");
    install_comfyui();
    for (const char* bad : {"a/b", "CON", "x.", ".x", "", "a\\b"}) {
        const auto answer = install(bad);
        ASSERT_FALSE(answer.ok) << bad;
        EXPECT_EQ(message(answer), "节点包名不安全。") << bad;
    }
    EXPECT_EQ(message(install("pkg", "owner/node-pack/../x")),
              "该节点对应的软件源不存在，无法自动安装，请手动安装该节点。");
    EXPECT_TRUE(github_.github.targets().empty());

    // A refused archive: custom_nodes keeps only the download area, which stays empty.
    serve({NodeZipEntry::file("node-pack-dev/__init__.py", std::string(2048, '#')),
           NodeZipEntry::with_mode("node-pack-dev/link", 0120777)});
    const auto refused = install("pkg");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(message(refused), "节点 ZIP 包包含链接或特殊文件，已拒绝安装。");
    EXPECT_EQ(tree_of(custom_nodes()), std::set<std::string>{".node-download-tmp/"});
    EXPECT_FALSE(fs::exists(pip_record()));
}

}  // namespace
