// The messages and system tools pages of the real desktop program on the virtual X server: local
// messages of two partners with an image, seeded through the program's own commands
// (vantorel-invoke) in a messages folder of the test's own, shown as conversations with unread
// counts, one opened (its image shown, its rows then read as read); then a performance snapshot
// and a software cache scan of a fixture cache folder. Screenshots of both pages go to the test
// artefacts on every run. Nothing here schedules or arms a shutdown.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/display/webdriver.hpp"
#include "support/invoke_program.hpp"

namespace messages_system_view_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path artifacts() {
    const fs::path dir = VANTOREL_TEST_ARTIFACTS;
    fs::create_directories(dir);
    return dir;
}

json invoke(const std::string& command, const json& args) {
    const auto run = vantorel::test::run_invoke_program({command, args.dump()});
    if (run.status != 0) throw std::runtime_error(command + " exited with " + std::to_string(run.status) + ": " + run.out);
    return json::parse(run.out);
}

// A 1 × 1 PNG, as Base64.
constexpr const char* png_base64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";

json message(const std::string& id, int uid, const std::string& name, int direction, const std::string& content, bool read,
             long long at, json images = json::array()) {
    return {{"id", id},          {"partnerUid", uid},   {"partnerUsername", name}, {"partnerRole", "设计师"},
            {"direction", direction}, {"content", content}, {"images", images},      {"state", "sent"},
            {"reported", false}, {"read", read},        {"createdAt", at}};
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

constexpr const char* helpers = R"js(
const done = arguments[arguments.length - 1];
const click = (el) => el.dispatchEvent(new MouseEvent('click', { bubbles: true }));
const tab = (selector, text) => [...document.querySelectorAll(selector + ' button')].find((b) => b.textContent === text);
)js";

// Runs in the display session the other display tests set up: its HOME and XDG folders are this
// process's environment, shared by the program and vantorel-invoke.
TEST(MessagesSystemView, ShowsConversationsOpensOneAndShowsSystemTools) {
    const fs::path dir = fs::path(std::getenv("HOME")) / "messages-system-view";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const ScopedEnv messages("VANTOREL_MESSAGES_DIR", (dir / "messages").string());
    // The cache fixture: a Chrome profile cache of two files (5,096 bytes) in the session's cache folder.
    const fs::path chrome = fs::path(std::getenv("XDG_CACHE_HOME")) / "google-chrome";
    fs::remove_all(chrome);
    fs::create_directories(chrome / "Default" / "Cache");
    std::ofstream(chrome / "Default" / "Cache" / "data_0", std::ios::binary) << std::string(4096, 'a');
    std::ofstream(chrome / "Default" / "Cache" / "data_1", std::ios::binary) << std::string(1000, 'b');

    json image;
    ASSERT_NO_THROW(image = invoke("message_image_save", {{"name", "render.png"}, {"mime", "image/png"}, {"base64Value", png_base64}}));
    ASSERT_EQ(image, json({{"name", "render.png"}, {"mime", "image/png"}}));
    for (const auto& m : {message("a-1", 1001, "林木", 0, "材质包已经更新了", false, 1797650000000),
                          message("a-2", 1001, "林木", 1, "收到", true, 1797650060000),
                          message("a-3", 1001, "林木", 0, "渲染效果", false, 1797650120000, json::array({image})),
                          message("b-1", 2002, "客服小周", 0, "工单已处理", false, 1797640000000)})
        ASSERT_NO_THROW(invoke("message_records_upsert", {{"record", m}}));
    json scan;
    ASSERT_NO_THROW(scan = invoke("scan_software_caches", json::object()));

    vantorel::test::ProgramUnderDriver program(std::string(VANTOREL_BIN_DIR) + "/vantorel_desktop",
                                               artifacts() / "messages-system-view-webdriver.log");
    const auto run = [&](const std::string& body) {
        return program.execute(std::string(vantorel::test::page_wait_helpers) + helpers + "(async () => {\n" + body +
                                   "\n})().catch((e) => done({ error: String(e) }));",
                               true);
    };

    // Without a stored session the start's refresh answers "rejected" without any request: the
    // sign-in form.
    json out = run(R"js(
click(await until('the account tab', () => tab('.pages', '账号')));
await until('the sign-in form', () => document.querySelector('.sign-in input[name="email"]'));
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
done({});
)js");
    std::ofstream(artifacts() / "account-view.png", std::ios::binary) << program.screenshot();
    ASSERT_FALSE(out.contains("error")) << out.dump(2);

    out = run(R"js(
click(await until('the messages tab', () => tab('.subtabs', '消息')));
const rows = await until('two conversations', () => {
  const r = [...document.querySelectorAll('.conversation')];
  return r.length === 2 && r;
});
const list = rows.map((r) => ({ name: r.querySelector('.name').textContent, unread: r.querySelector('.unread')?.textContent ?? '' }));
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
done({ list });
)js");
    std::ofstream(artifacts() / "messages-view.png", std::ios::binary) << program.screenshot();
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    EXPECT_EQ(out["list"], json::parse(R"([{"name":"林木","unread":"2 条未读"},{"name":"客服小周","unread":"1 条未读"}])"));

    out = run(R"js(
click(document.querySelector('.conversation[data-uid="1001"]'));
const img = await until('the image', () => {
  const i = document.querySelector('.message img');
  return i && i.complete && i.naturalWidth > 0 && i;
});
const ids = [...document.querySelectorAll('.message')].map((m) => m.getAttribute('data-id'));
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
done({ ids, width: img.naturalWidth });
)js");
    std::ofstream(artifacts() / "messages-thread-view.png", std::ios::binary) << program.screenshot();
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    EXPECT_EQ(out["ids"], json::parse(R"(["a-1","a-2","a-3"])"));
    EXPECT_EQ(out["width"], 1);
    // The page marked the partner's messages read: the program's own store says so.
    json rows;
    for (int attempt = 0; attempt < 50; ++attempt) {
        rows = invoke("message_records_load", {{"partnerUid", 1001}});
        bool all_read = true;
        for (const auto& r : rows) all_read = all_read && r["read"].get<bool>();
        if (all_read) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const auto& r : rows) EXPECT_TRUE(r["read"].get<bool>()) << r.dump();
    EXPECT_FALSE(invoke("message_records_load", {{"partnerUid", 2002}})[0]["read"].get<bool>());

    out = run(R"js(
click(tab('.pages', '系统'));
click(await until('the performance tab', () => tab('.subtabs', '性能')));
const cpu = await until('a performance snapshot', () => document.querySelector('.performance .cpu-name')?.textContent);
const memory = document.querySelector('.performance .memory').textContent;
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
done({ cpu, memory });
)js");
    std::ofstream(artifacts() / "system-performance-view.png", std::ios::binary) << program.screenshot();
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    EXPECT_FALSE(out["cpu"].get<std::string>().empty());
    EXPECT_NE(out["memory"].get<std::string>().find("／"), std::string::npos) << out["memory"];

    out = run(R"js(
click(tab('.subtabs', '软件缓存'));
click(await until('the scan button', () => [...document.querySelectorAll('.caches button')].find((b) => b.textContent === '扫描缓存')));
const size = await until('the scan', () => document.querySelector('.cache-entry[data-key="chrome"] .size')?.textContent);
const keys = [...document.querySelectorAll('.cache-entry')].map((e) => e.getAttribute('data-key'));
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
done({ size, keys });
)js");
    std::ofstream(artifacts() / "system-caches-view.png", std::ios::binary) << program.screenshot();
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    EXPECT_EQ(out["size"], "5.0 KB");
    json keys = json::array();
    for (const auto& e : scan["entries"]) keys.push_back(e["key"]);
    EXPECT_EQ(out["keys"], keys);
    EXPECT_EQ(scan["entries"][0]["sizeBytes"], 5096);
    fs::remove_all(chrome);
}

}  // namespace
}  // namespace messages_system_view_test
