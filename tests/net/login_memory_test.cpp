// What a login scheme is remembered by: one server and one user, whatever the path or the
// user information written in the URL.
#include <gtest/gtest.h>
#include <string>
#include "host/ext_xml/login_memory.h"

namespace {

TEST(LoginKey, OneServerOneUserWhateverThePath) {
    using qelnet::loginKey;
    const std::string plain = loginKey("http://127.0.0.1:8080/site/_vti_bin/Lists.asmx", "ann");
    for (const char* url : {"http://127.0.0.1:8080/other/_vti_bin/Webs.asmx",
                            "http://ann:secret@127.0.0.1:8080/site/_vti_bin/Lists.asmx",
                            "http://ann:secret@127.0.0.1:8080/other/deeper/_vti_bin/Webs.asmx",
                            "HTTP://127.0.0.1:8080/x?y=/z"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(loginKey(url, "ann"), plain);
    }
    EXPECT_NE(loginKey("http://127.0.0.1:8080/site", "bob"), plain);
    EXPECT_NE(loginKey("http://127.0.0.1:8081/site", "ann"), plain);
    EXPECT_NE(loginKey("https://127.0.0.1:8080/site", "ann"), plain);
    // No password reaches the key.
    EXPECT_EQ(loginKey("http://ann:secret@127.0.0.1:8080/site", "ann").find("secret"), std::string::npos);
}

}  // namespace
