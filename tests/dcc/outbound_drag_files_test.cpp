// The files that outbound drags write: the 3ds Max bridge setting of texture drags and the signed
// drag files of Blender drags, which the bridge add-on verifies inside Debian's Blender.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "dcc/blender_asset_command.hpp"
#include "dcc/blender_drag_files.hpp"
#include "dcc/bridge_protocol.hpp"
#include "dcc/bridge_session.hpp"
#include "dcc/texture_drag_settings.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"
#include "update/native_core.hpp"
#include "update/runtime_integrity.hpp"
#include "update/test_signer.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScratchDir;

TEST(TextureDragSetting, TheBitmapLineIsReplacedOnceAndEverythingElseKept) {
    struct Case {
        const char* name;
        std::string current;
        std::string preference;
        std::string written;
    };
    // The preference is trimmed and then compared exactly, so "Standard" becomes renderer like
    // other unknown words. Lines whose trimmed key matches in either case are removed, and one new
    // line goes at the end, so two old settings become one. The remaining lines keep their inner
    // spaces, but their breaks become CR LF: "a=1\n c" is written as "a=1\r\n c\r\n" before the
    // setting.
    const Case cases[] = {
        {"empty, standard", "", "standard", "textureDragBitmap=standard\r\n"},
        {"trimmed standard", "", " standard\t", "textureDragBitmap=standard\r\n"},
        {"capital S", "", "Standard", "textureDragBitmap=renderer\r\n"},
        {"anything else", "", "vray", "textureDragBitmap=renderer\r\n"},
        {"duplicates dropped", "a=1\nTEXTUREDRAGBITMAP = standard\ntextureDragBitmap=renderer\n", "renderer ",
         "a=1\r\ntextureDragBitmap=renderer\r\n"},
        {"appended, CR LF kept as a break", "a=1\r\nb= x \r\n", "standard",
         "a=1\r\nb= x \r\ntextureDragBitmap=standard\r\n"},
        {"no final break", "a=1\n c", "standard", "a=1\r\n c\r\ntextureDragBitmap=standard\r\n"},
        {"key only before the first equals sign", "x=textureDragBitmap=1\n", "standard",
         "x=textureDragBitmap=1\r\ntextureDragBitmap=standard\r\n"},
        {"a line without equals sign is kept", "textureDragBitmap\n", "standard",
         "textureDragBitmap\r\ntextureDragBitmap=standard\r\n"},
        {"blank lines kept", "a=1\n\nb=2\n", "standard", "a=1\r\n\r\nb=2\r\ntextureDragBitmap=standard\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dcc::texture_drag_bitmap_settings_text(c.current, c.preference), c.written) << c.name;
}

TEST(TextureDragSetting, TheFileIsWrittenAndAFileInPlaceOfTheFolderRefused) {
    ScratchDir dir;
    // Neither max nor bridge exists yet, so the write has to create both folders.
    const fs::path settings = dir / "max" / "bridge" / "settings.ini";
    ASSERT_TRUE(dcc::write_texture_drag_bitmap_setting(settings, "standard"));
    // Read as bytes, so that the CR LF ending is compared exactly.
    EXPECT_EQ(*base::read_file_bytes(settings), "textureDragBitmap=standard\r\n");

    // The parent of this path is a regular file, so no folder can be made there. The rest of the
    // message comes from the system and is not compared.
    const fs::path blocked = dir.write("blocked", "file") / "settings.ini";
    const auto refused = dcc::write_texture_drag_bitmap_setting(blocked, "standard");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("无法创建 Max 桥接目录：")) << refused.error();
    // A bare file name has no parent folder, which is refused with a message of its own.
    EXPECT_EQ(dcc::write_texture_drag_bitmap_setting(fs::path("settings.ini"), "x"),
              std::unexpected(std::string("Max 桥接目录无效")));
}

std::string hex_bytes(const std::string& hex) {
    std::string out;
    // Takes two digits per byte, so "4a" becomes J. An odd last digit is left out, because i + 1
    // must still lie inside the text.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(BlenderDragSignature, HmacFollowsTheStandardAndHashesLongKeysFirst) {
    // RFC 4231, test cases 2 and 6.
    EXPECT_EQ(dcc::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // The key of 131 bytes is longer than the 64-byte block of SHA-256, which takes the branch
    // that hashes the key first.
    EXPECT_EQ(dcc::hmac_sha256_hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    const std::string key(100, 'k');
    // HMAC replaces a key longer than the block by its digest, so the 100-byte key and its 32
    // digest bytes must sign alike. The digest arrives as 64 hex digits and has to be decoded
    // first, since the digits themselves would be another key.
    EXPECT_EQ(dcc::hmac_sha256_hex(key, "payload"), dcc::hmac_sha256_hex(hex_bytes(base::bytes_sha256_hex(key)), "payload"));
}

TEST(BlenderDragSignature, TheFileNameComesFromTheIdElseTheTitleAndIsCut) {
    BridgeAssetCommand c;
    c.resource_id = " chair ";
    c.title = "椅子";
    EXPECT_EQ(dcc::blender_drag_file_name(c, 17), "chair-17.vantorel");
    // An id of nothing but blanks counts as none, so the trimmed title takes over. Slash and colon
    // cannot stay in the name and become underscores.
    c.resource_id = " \t";
    c.title = " a/b:c ";
    EXPECT_EQ(dcc::blender_drag_file_name(c, 5), "a_b_c-5.vantorel");
    c.resource_id.clear();
    c.title = "";
    // The limit counts characters, not bytes: 60 become 48, which is 144 bytes in UTF-8. A cut by
    // bytes could split a character.
    for (int i = 0; i < 60; ++i) c.title += "木";
    std::string cut;
    for (int i = 0; i < 48; ++i) cut += "木";
    EXPECT_EQ(dcc::blender_drag_file_name(c, 0), cut + "-0.vantorel");
}

// A session token and a library record for drag files; Debian's Blender runs the add-on's verifier.
class RealBlenderDragFile : public ::testing::Test {
protected:
    // trust_ is built from signer_ and sandbox_. Members are initialised in the order of their
    // declaration, so those two must stay declared above it.
    RealBlenderDragFile() : trust_(signer_.trust(test::catalogue_text({}), sandbox_.root() / "bin")) {
        EXPECT_TRUE(update::repair_shared_native_component());
        EXPECT_TRUE(dcc::init_bridge_session_token());
        // Answers for whatever id is asked and echoes it, so the tests need no library with a
        // matching record.
        dcc::set_bridge_resource_lookup([](std::string_view id) -> std::expected<LocalResourceFile, std::string> {
            LocalResourceFile record;
            record.resource_id = std::string(id);
            return record;
        });
    }
    // The lookup is set through a free function and outlives the fixture, so it is taken back here
    // and later tests in this process do not get the stub.
    ~RealBlenderDragFile() override { dcc::set_bridge_resource_lookup(nullptr); }

    BridgeAssetCommand asset() const {
        BridgeAssetCommand c;
        c.resource_id = "chair";
        c.title = "椅子";
        c.category = "模型";
        c.file_type = "blend";
        c.asset_type = "model";
        c.file_path = chair_.string();
        // The asset directory is the folder of the model itself, lib, which leaves the sibling
        // folder other outside it.
        c.asset_directory = chair_.parent_path().string();
        c.datablock = "Chair";
        return c;
    }

    test::ConfigSandbox sandbox_;
    test::TestSigner signer_;
    update::ScopedRuntimeIntegrityTrust trust_;
    ScratchDir files_;
    // The initialisers of these two paths write through files_, so files_ must be declared first.
    fs::path chair_ = files_.write("lib/chair.blend", "BLENDER-v304");
    // This file really exists, so its refusal comes from its place and not from its absence.
    fs::path outside_ = files_.write("other/secret.blend", "BLENDER-v304");
};

// Returns what the command prints to standard output. The exit status is dropped, and a pipe that
// cannot be opened gives the same empty text as a silent command, so callers must judge by the
// output.
std::string run_drag_shell(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, read);
        (void)::pclose(pipe);
    }
    return output;
}

// The add-on's verifier, called directly in a background Blender: a fresh file passes; a changed
// payload, another token, an expired file and a primary file outside its allowed root do not.
constexpr const char* verifier_script = R"(
import hashlib, hmac, json, sys
sys.path.insert(0, sys.argv[-3])
import vantorel_bridge as vb
path, outside = sys.argv[-2], sys.argv[-1]
envelope = json.load(open(path, encoding="utf-8"))
payload = json.loads(envelope["signedPayload"])
def verdict(name, file, **kw):
    try:
        asset, primary = vb.verify_drag_file(file, **kw)
        print("VANTOREL", name, "accepted", asset["datablock"], primary)
    except vb._Refused as refusal:
        print("VANTOREL", name, "refused", refusal)
def variant(name, text, signature=None):
    changed = dict(envelope, signedPayload=text)
    if signature is not None:
        changed["signature"] = signature
    file = path + "." + name
    open(file, "w", encoding="utf-8").write(json.dumps(changed))
    return file
token = vb._current_token()
verdict("fresh", path)
verdict("changed", variant("changed", envelope["signedPayload"].replace("Chair", "Chais")))
verdict("token", path, token=b"0" * 64)
verdict("expired", path, now=payload["expiresAt"] + 1)
bad = dict(payload, pathPolicy=dict(payload["pathPolicy"], primaryFile=outside))
bad_text = json.dumps(bad, separators=(",", ":"), sort_keys=True)
verdict("outside", variant("outside", bad_text, hmac.new(token, bad_text.encode(), hashlib.sha256).hexdigest()))
)";

TEST_F(RealBlenderDragFile, TheAddonAcceptsOnlyAnUnchangedFreshFileOfThisSession) {
    // command -v prints the program's path, or nothing when it is not found. A machine without
    // Blender therefore fails this test and does not skip it.
    ASSERT_NE(run_drag_shell("command -v blender"), "") << "Debian's blender is not installed (scripts/install-deps adds it)";
    const auto written = dcc::write_blender_drag_signature(asset());
    ASSERT_TRUE(written) << written.error();
    const fs::path script = files_.write("verify.py", verifier_script);
    // Two parents above the fixture folder is the source root: /r/tests/fixtures leads to
    // /r/src/dcc/blender_addon.
    const fs::path addon = fs::path(VANTOREL_TEST_FIXTURES).parent_path().parent_path() / "src" / "dcc" / "blender_addon";
    // The script reads its last three arguments, so their order must stay add-on folder, signed
    // file, outside file. What follows the -- is left alone by Blender. The time limit ends a
    // hanging Blender after 120 seconds, and the error stream is merged so that a Python traceback
    // shows up in a failure message. The paths stand in single quotes and must not contain one.
    const std::string output =
        run_drag_shell("timeout 120 blender --background --factory-startup --python '" + script.string() + "' -- '" +
                  addon.string() + "' '" + written->string() + "' '" + fs::canonical(outside_).string() + "' 2>&1");
    // The verifier reports the resolved path, so the expected one is resolved too, in case the
    // scratch folder lies behind a symbolic link.
    const std::string chair = fs::canonical(chair_).string();
    // Blender prints lines of its own, so the verdicts are searched for within the output.
    EXPECT_NE(output.find("VANTOREL fresh accepted Chair " + chair), std::string::npos) << output;
    // The script turns Chair into Chais but keeps the old signature. A wrong token gives the same
    // refusal, since in both cases the signature does not match the payload.
    EXPECT_NE(output.find("VANTOREL changed refused 拖拽数据签名无效"), std::string::npos) << output;
    EXPECT_NE(output.find("VANTOREL token refused 拖拽数据签名无效"), std::string::npos) << output;
    EXPECT_NE(output.find("VANTOREL expired refused 拖拽数据已过期"), std::string::npos) << output;
    // This variant is signed again with the current token after its primary file is changed. The
    // signature therefore matches, and the path check has to refuse it.
    EXPECT_NE(output.find("VANTOREL outside refused 资源文件不在允许的目录内"), std::string::npos) << output;
}

}  // namespace
}  // namespace vantorel
