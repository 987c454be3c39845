#include "records/comfyui_installation_records.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace vantorel;

TEST(ComfyUiInstallationRecord, KeepsItsMemberOrderAndNulls) {
    ComfyUiInstallation installation;
    installation.configured_root = "/c";
    installation.comfyui_root = "/c";
    installation.main_py = "/c/main.py";
    installation.port = 8188;
    installation.url = "http://127.0.0.1:8188";
    EXPECT_EQ(json::to_compact(installation),
              R"({"configuredRoot":"/c","comfyuiRoot":"/c","mainPy":"/c/main.py","pythonExecutable":null,)"
              R"("pythonKind":"unavailable","portable":false,"valid":false,"runnable":false,"port":8188,)"
              R"("url":"http://127.0.0.1:8188","issue":null})");
}

TEST(ComfyUiStatusRecord, KeepsItsMemberOrder) {
    ComfyUiStatus status;
    status.phase = "starting";
    status.host = "127.0.0.1";
    status.port = 8188;
    status.pid = 42;
    EXPECT_EQ(json::to_compact(status),
              R"({"phase":"starting","configured":false,"valid":false,"running":false,"runnable":false,)"
              R"("managedProcess":false,"apiAvailable":false,"portAvailable":false,"rootDirectory":"",)"
              R"("launchExecutable":"","url":"","host":"127.0.0.1","port":8188,"pid":42,"message":"","error":null})");
}

}  // namespace
