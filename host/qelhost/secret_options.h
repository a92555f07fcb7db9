// Secrets given outside the command line: an option written NAME_FROM_ENV=VARIABLE takes its
// value from that environment variable, NAME_FROM_FILE=PATH from the file's first line (its
// line end dropped). So HTTP_PASSWORD, FTP_PASSWORD, METAPASS, an HTTP_PROXY_URL with a login
// or any other option never has to stand in the process's arguments, which every local user
// can read.
#pragma once
#include <string>
#include <utility>

namespace qelhost {

// Turns a NAME_FROM_ENV or NAME_FROM_FILE option into NAME and its value; any other option
// stays as it is. False, with why, when the variable is not set or the file cannot be read.
bool resolveSecretOption(std::pair<std::string, std::string>& option, std::string& why);

}  // namespace qelhost
