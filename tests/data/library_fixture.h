// A test with a host runtime and a scratch library "lib" of its own, removed afterwards.
#pragma once
#include <gtest/gtest.h>
#include <filesystem>
#include <memory>
#include <string>
#include "data_test_util.h"
#include "host/core/host.h"
#include "host/core/host_services_impl.h"

namespace datatest {

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = std::make_unique<qelhost::HostRuntime>(config());
        dir_ = scratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_EQ(qelhost::data::assignLibrary("lib", dir_), VX_OK);
    }
    // The session the test runs in; a fixture may name another encoding.
    virtual qelhost::HostConfig config() const { return {}; }
    void TearDown() override {
        qelhost::data::clearLibrary("lib");
        host_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::unique_ptr<qelhost::HostRuntime> host_;
    std::string dir_;
};

}  // namespace datatest
