// The native material core, loaded from the bytes the program carries.
#include "dcc/material_core/vantorel_material_core.h"

#include <dlfcn.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <filesystem>
#include "support/scratch_dir.hpp"
#include "update/builtin_native_core.hpp"

namespace vantorel {
namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

class MaterialCore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::ScratchDir();
        const auto file = dir_->write("VantorelMaterialCoreNative.dll", std::string(update::builtin_native_core_bytes()));
        handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << ::dlerror();
    }
    static void TearDownTestSuite() {
        if (handle_) ::dlclose(handle_);
        delete dir_;
    }

    template <class F>
    static F* get(const char* name) {
        auto* symbol = ::dlsym(handle_, name);
        EXPECT_NE(symbol, nullptr) << name;
        return reinterpret_cast<F*>(symbol);
    }

    static inline test::ScratchDir* dir_ = nullptr;
    static inline void* handle_ = nullptr;
};

TEST_F(MaterialCore, UnitAndReflectanceConversions) {
    auto* clamp = get<decltype(vantorel_clamp_unit)>("vantorel_clamp_unit");
    const std::vector<std::pair<double, double>> clamps{{-1, 0},   {0, 0},   {1, 1},          {1.5, 0.015}, {100, 1},
                                                        {150, 1},  {0.25, 0.25}, {nan_value, 0}, {infinity, 0}, {-infinity, 0}};
    for (const auto& [in, out] : clamps) EXPECT_DOUBLE_EQ(clamp(in), out) << in;

    auto* roughness_mode = get<decltype(vantorel_value_for_roughness_mode)>("vantorel_value_for_roughness_mode");
    EXPECT_DOUBLE_EQ(roughness_mode(30, 1), 0.3);
    EXPECT_DOUBLE_EQ(roughness_mode(30, 0), 0.7);
    auto* gloss = get<decltype(vantorel_glossiness_to_roughness)>("vantorel_glossiness_to_roughness");
    EXPECT_DOUBLE_EQ(gloss(0.2), 0.8);

    auto* ior_to_f0 = get<decltype(vantorel_ior_to_f0)>("vantorel_ior_to_f0");
    EXPECT_DOUBLE_EQ(ior_to_f0(1.5), 0.04);
    EXPECT_DOUBLE_EQ(ior_to_f0(nan_value), 0.04);
    EXPECT_DOUBLE_EQ(ior_to_f0(infinity), 0.04);
    EXPECT_DOUBLE_EQ(ior_to_f0(0.5), std::pow((1.001 - 1) / (1.001 + 1), 2));  // n = 1.001
    auto* f0_to_ior = get<decltype(vantorel_f0_to_ior)>("vantorel_f0_to_ior");
    EXPECT_DOUBLE_EQ(f0_to_ior(0.04), 1.5);
    EXPECT_DOUBLE_EQ(f0_to_ior(0.999 * 0.999), 999);
    EXPECT_DOUBLE_EQ(f0_to_ior(1), 999);
    EXPECT_DOUBLE_EQ(f0_to_ior(100), 999);
    EXPECT_NEAR(f0_to_ior(0.998 * 0.998), 1.998 / 0.002, 1e-6);

    auto* shared = get<decltype(vantorel_resolve_shared_roughness)>("vantorel_resolve_shared_roughness");
    EXPECT_DOUBLE_EQ(shared(0.2, 0.6, 0.25, 1), 0.2);
    EXPECT_DOUBLE_EQ(shared(0.2, 0.6, 0.25, 2), 0.6);
    EXPECT_DOUBLE_EQ(shared(0.2, 0.6, 0.25, 3), 0.2 * 0.75 + 0.6 * 0.25);
    EXPECT_DOUBLE_EQ(shared(0.2, 0.6, 0.25, 4), 0.2);
    EXPECT_DOUBLE_EQ(shared(0.2, 0.6, 0.25, 5), 0.6);
    EXPECT_DOUBLE_EQ(shared(0.2, 0.6, 0.01, 0), 0.2);
    EXPECT_DOUBLE_EQ(shared(0.2, 0.6, 0.02, 0), 0.6);
    EXPECT_DOUBLE_EQ(shared(20, 60, 2, 7), 0.6);  // percentages
}

TEST_F(MaterialCore, SrgbAndColourSpaces) {
    auto* decode = get<decltype(vantorel_srgb_decode_channel)>("vantorel_srgb_decode_channel");
    auto* encode = get<decltype(vantorel_srgb_encode_channel)>("vantorel_srgb_encode_channel");
    EXPECT_DOUBLE_EQ(decode(0.04045), 0.04045 / 12.92);
    EXPECT_DOUBLE_EQ(decode(0.5), std::pow((0.5 + 0.055) / 1.055, 2.4));
    EXPECT_DOUBLE_EQ(encode(0.0031308), 12.92 * 0.0031308);
    EXPECT_DOUBLE_EQ(encode(0.5), 1.055 * std::pow(0.5, 1 / 2.4) - 0.055);
    for (double value : {0.0, 0.02, 0.04045, 0.2, 0.5, 0.9, 1.0}) EXPECT_NEAR(encode(decode(value)), value, 1e-7) << value;  // the standard's two thresholds differ slightly

    auto* convert = get<decltype(vantorel_convert_color_space)>("vantorel_convert_color_space");
    const double r = 0.8, g = 0.4, b = 0.1;
    const double lr = decode(r), lg = decode(g), lb = decode(b);
    const auto aces = convert(r, g, b, 1);
    EXPECT_NEAR(aces.red, 0.613097 * lr + 0.339523 * lg + 0.047379 * lb, 1e-12);
    EXPECT_NEAR(aces.green, 0.070194 * lr + 0.916354 * lg + 0.013452 * lb, 1e-12);
    EXPECT_NEAR(aces.blue, 0.020616 * lr + 0.10957 * lg + 0.869815 * lb, 1e-12);
    const auto back = convert(0.3, 0.2, 0.1, 0);
    EXPECT_NEAR(back.red, encode(1.705051 * 0.3 - 0.621792 * 0.2 - 0.083259 * 0.1), 1e-12);
    EXPECT_NEAR(back.green, encode(-0.130257 * 0.3 + 1.140804 * 0.2 - 0.010548 * 0.1), 1e-12);
    EXPECT_NEAR(back.blue, encode(-0.024003 * 0.3 - 0.128969 * 0.2 + 1.152972 * 0.1), 1e-12);
    const auto clamped = convert(nan_value, 1, 1, 1);
    EXPECT_GE(clamped.red, 0);
    EXPECT_LE(clamped.green, 1);
}

TEST_F(MaterialCore, SessionTokenExports) {
    const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    test::ScratchDir config;
    // The program's form: the token alone, a 0600 file in a 0700 folder of this user.
    const std::string path = config.write("bridge/session-token.dpapi", token + "\n").string();
    std::filesystem::permissions(config / "bridge", std::filesystem::perms(0700));
    std::filesystem::permissions(path, std::filesystem::perms(0600));
    const auto length = static_cast<std::int32_t>(path.size());

    auto* read = get<decltype(vantorel_bridge_read_session_token)>("vantorel_bridge_read_session_token");
    char out[80] = {};
    EXPECT_EQ(read(path.c_str(), length, out, 64), 64);
    EXPECT_EQ(std::string(out, 64), token);
    EXPECT_EQ(read(path.c_str(), length, out, 63), -1);
    EXPECT_EQ(read(path.c_str(), 0, out, 64), -1);
    const std::string long_path(32'769, 'a');
    EXPECT_EQ(read(long_path.c_str(), 32'769, out, 64), -1);
    EXPECT_EQ(read(path.c_str(), length - 1, out, 64), -1);  // a cut path names no token file
    const std::string other = config.write("other/bridge/token", "not a token").string();
    EXPECT_EQ(read(other.c_str(), static_cast<std::int32_t>(other.size()), out, 64), -1);
    // A token that others may reach, or reached through a link, is not read.
    const auto refused = [&](const std::string& what) {
        EXPECT_EQ(read(path.c_str(), length, out, 64), -1) << what;
        std::filesystem::permissions(config / "bridge", std::filesystem::perms(0700));
        std::filesystem::permissions(path, std::filesystem::perms(0600));
        EXPECT_EQ(read(path.c_str(), length, out, 64), 64) << what;
    };
    std::filesystem::permissions(path, std::filesystem::perms(0640));
    refused("a file the group may read");
    std::filesystem::permissions(config / "bridge", std::filesystem::perms(0755));
    refused("a folder others may enter");
    const std::string linked = (config / "bridge/linked-token").string();
    std::filesystem::create_symlink(path, linked);
    EXPECT_EQ(read(linked.c_str(), static_cast<std::int32_t>(linked.size()), out, 64), -1);

    auto* verify = get<decltype(vantorel_bridge_verify_session_token)>("vantorel_bridge_verify_session_token");
    std::string upper = token;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string last_differs = token;
    last_differs.back() = '0';
    const std::vector<std::pair<std::string, int>> candidates{
        {token, 1}, {upper, 0}, {token.substr(1), 0}, {token + token + "0", 0}, {last_differs, 0}, {"", 0}};
    for (const auto& [candidate, answer] : candidates) {
        EXPECT_EQ(verify(path.c_str(), length, candidate.data(), static_cast<std::int32_t>(candidate.size())), answer)
            << candidate;
    }

    auto* hmac = get<decltype(vantorel_bridge_hmac_sha256)>("vantorel_bridge_hmac_sha256");
    const std::string data = "material slot request";
    unsigned char mac[32];
    unsigned int mac_length = 0;
    HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac, &mac_length);
    std::string expected;
    for (unsigned char byte : mac) expected += fmt::format("{:02x}", byte);
    char hex[64];
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    EXPECT_EQ(hmac(path.c_str(), length, bytes, static_cast<std::int32_t>(data.size()), hex, 64), 64);
    EXPECT_EQ(std::string(hex, 64), expected);
    EXPECT_EQ(hmac(path.c_str(), length, bytes, 0, hex, 64), -1);
    const std::vector<std::uint8_t> too_long(1'048'577, 1);
    EXPECT_EQ(hmac(path.c_str(), length, too_long.data(), 1'048'577, hex, 64), -1);
    EXPECT_EQ(hmac(path.c_str(), length, too_long.data(), 1'048'576, hex, 64), 64);
    EXPECT_EQ(hmac(path.c_str(), length, bytes, 1, hex, 63), -1);
}

}  // namespace
}  // namespace vantorel
