// Writing an entry's data into a host file: a line longer than the file's record is issued once
// and written cut; any other write failure ends the copy.
#pragma once
#include <string_view>
#include "common/host_objects.h"
#include "common/services/retrieve_types.h"
#include "msgformat/queue_format.h"

class MgFileSink {
public:
    explicit MgFileSink(HostFile* f) : file_(f) {}
    StatusCode write(std::string_view data);
    // The counted lines of a text message, to the end of its body.
    StatusCode lines(qmsg::BodyReader& r);
    // The rest of a binary message as it is.
    StatusCode rest(qmsg::BodyReader& r);

private:
    HostFile* file_;
    bool warned_ = false;
};
