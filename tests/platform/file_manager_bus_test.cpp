/*
 * Checks how a file manager is asked over D-Bus to show one item, using a private bus and a fake
 * service that records the calls it gets. The bus address and the time-out travel in a
 * FileManagerBus value, so each case chooses its own. The bus has to exist before the fake, which
 * connects to its address.
 */
#include "platform/file_manager_bus.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/private_dbus.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vantorel::platform::file_manager_show_item;
using vantorel::platform::FileManagerBus;
using vantorel::test::FakeFileManager;
using vantorel::test::PrivateBus;

// Holds an escaped space, an escaped '#' and escaped UTF-8 bytes, so the comparison with the
// recorded call would reveal any decoding or second escaping.
const std::string uri = "file:///srv/a%20b/%23c%E6%96%87.txt";

TEST(FileManagerBus, ShowItemsCarriesTheUriAndAnEmptyStartupId) {
    PrivateBus bus;
    FakeFileManager files(bus.address());
    EXPECT_TRUE(file_manager_show_item(uri, FileManagerBus{bus.address(), 10s}));
    EXPECT_EQ(files.calls(), (std::vector<FakeFileManager::Call>{{{uri}, ""}}));
}

TEST(FileManagerBus, EveryFailureIsFalse) {
    struct Case {
        const char* name;
        std::optional<FakeFileManager::Reply> service;  // none: nobody owns the name
        std::chrono::milliseconds timeout;
        std::size_t calls;
    };
    const std::vector<Case> cases{
        {"an error answer", FakeFileManager::Reply::Error, 10s, 1},
        {"no file manager", std::nullopt, 10s, 0},
        {"no answer within the time-out", FakeFileManager::Reply::Never, 200ms, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateBus bus;
        std::optional<FakeFileManager> files;
        if (c.service) files.emplace(bus.address(), *c.service);
        EXPECT_FALSE(file_manager_show_item(uri, FileManagerBus{bus.address(), c.timeout}));
        if (files) {
            // One recorded call shows that the request did arrive and that the answer, or its
            // absence, caused the false.
            EXPECT_EQ(files->calls().size(), c.calls);
        }
    }

    vantorel::test::ScratchDir dir;
    // Nothing listens at this path in the new folder, so connecting fails.
    EXPECT_FALSE(file_manager_show_item(uri, FileManagerBus{"unix:path=" + (dir / "no-bus").string(), 10s}));
    EXPECT_FALSE(file_manager_show_item(uri, FileManagerBus{"not an address", 10s}));
}

}  // namespace
