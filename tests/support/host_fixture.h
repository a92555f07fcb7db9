// A host session for one test: module code linked into the test sees this host through the
// module globals, as a loaded module would. The session end checks the allocator contract.
#pragma once
#include <gtest/gtest.h>
#include <memory>
#include "common/module_frame.h"
#include "host/core/host.h"

extern "C" const ImageInformation* hmx_main(HostControlBlock* control, void* moduleHandle);

class HostTest : public ::testing::Test {
protected:
    void SetUp() override { startHost({}); }
    void TearDown() override { endHost(); }

    void startHost(qelhost::HostConfig config) {
        host_ = std::make_unique<qelhost::HostRuntime>(std::move(config));
        hmx_main(host_->control(), nullptr);
    }
    void endHost() {
        if (!host_) return;
        host_->endSession();
        auto problems = host_->problems();
        for (const auto& p : problems) ADD_FAILURE() << "host: " << p;
        host_.reset();
    }
    qelhost::HostRuntime& host() { return *host_; }
    HostControlBlock* control() { return host_->control(); }

    std::unique_ptr<qelhost::HostRuntime> host_;
};
