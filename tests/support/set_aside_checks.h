// What a publish says when it meets a package that a stopped replace moved aside and its move of
// that package back is refused: the WebDAV and SharePoint tests check the same words.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include "tests/support/shell_run.h"

namespace shelltest {

// Refused once, the publish read it back, moved it again and went on; refused every time, it
// failed naming where the package is (asideName: a part of that place's URL) and wrote nothing.
inline void expectSetAsideOutcome(const Outcome& publish, bool refusedOnce, const std::string& asideName) {
    auto has = [&](const std::string& piece) { return publish.out.find(piece) != std::string::npos; };
    if (refusedOnce) {
        EXPECT_EQ(publish.rc, 0) << publish.out;
        EXPECT_TRUE(has("had been interrupted; the package that was there is back")) << publish.out;
        return;
    }
    EXPECT_NE(publish.rc, 0);
    EXPECT_TRUE(has("holds no package and nothing was written to it")) << publish.out;
    EXPECT_TRUE(has("could not be moved back")) << publish.out;
    EXPECT_TRUE(has(asideName)) << publish.out;
}

}  // namespace shelltest
