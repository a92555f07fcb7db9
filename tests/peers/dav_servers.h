// Both WebDAV peers, Apache and lighttpd, started once for a whole test program and stopped at
// its end. A peer that did not start is null: its tests fail, saying so.
#pragma once
#include <gtest/gtest.h>
#include <memory>
#include "tests/peers/lighttpd_server.h"

namespace peers {

inline std::unique_ptr<Apache> g_apache;
inline std::unique_ptr<Lighttpd> g_lighttpd;

class DavServersEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_apache = std::make_unique<Apache>();
        if (!g_apache->start()) g_apache.reset();
        g_lighttpd = std::make_unique<Lighttpd>();
        if (!g_lighttpd->start()) g_lighttpd.reset();
    }
    void TearDown() override {
        g_apache.reset();
        g_lighttpd.reset();
    }
};

inline const auto* g_davServers = ::testing::AddGlobalTestEnvironment(new DavServersEnvironment);

}  // namespace peers
