/*
 * Copies message data into a host file, with lines() and rest() both going through write() for one
 * handling of errors. The warned flag lives in the sink, so one sink must serve all messages of a
 * file.
 */
#include "msgget/msgget_file_sink.h"
#include "common/host_services.h"
#include "common/status.h"
#include "msgformat/entry_bodies.h"
#include "pkgio/reader_host_calls.h"

namespace {
}

StatusCode MgFileSink::write(std::string_view data) {
    StatusCode st = pkgFileWrite(file_, data.data(), static_cast<int32_t>(data.size()));
    if (st == 0) return 0;
    if (statusMasked(st) == VX_S_LINE_TRUNCATED) {
        if (!warned_) vxStatusIssue(0, st);
        warned_ = true;
        return 0;
    }
    vxStatusIssue(0, st);
    return st;
}

StatusCode MgFileSink::lines(qmsg::BodyReader& r) {
    std::string_view line;
    bool done = false;
    while (qmsg::nextLine(r, line, done))
        if (StatusCode st = write(line)) return st;
    // nextLine() also stops on damage; done marks a proper end.
    return done ? 0 : PUB_E_QUEUE_MSG_BAD;
}

StatusCode MgFileSink::rest(qmsg::BodyReader& r) {
    std::string_view data;
    if (!r.view(r.remaining(), data)) return PUB_E_QUEUE_MSG_BAD;
    return data.empty() ? 0 : write(data);
}
