// Servers, or proxies before them, seen not to answer "Expect: 100-continue": a body that waited
// for their word and went unanswered after the wait, or a request the expectation made them
// refuse (417). Remembered for the run, so later bodies to them go at once instead of each
// waiting in vain or being refused first.
#pragma once
#include <string>

namespace qelnet {

// `key` names the server and the proxy used to reach it.
void rememberNoContinue(const std::string& key);
bool answersNoContinue(const std::string& key);

}  // namespace qelnet
