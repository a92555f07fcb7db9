// The metadata server's request reader on the host layer's side: it reads XML, so it lives in
// the "xml" extension object, loaded on first use; these pass each call on to it.
#include "host/core/extension_objects.h"
#include "host/metadata/metadata_store.h"

namespace qelmeta {

void answerRequest(Store& store, std::string_view request, std::string& reply, int32_t& rc) {
    auto f = qelhost::objectCallAs<decltype(&answerRequest)>("xml", "metadata.answerRequest");
    if (!f) {
        rc = kFaultStore;
        reply = "<Fault>store</Fault>";
        return;
    }
    f(store, request, reply, rc);
}

void setRequestObserver(std::function<void(const std::string&)> observer) {
    auto f = qelhost::objectCallAs<decltype(&setRequestObserver)>("xml", "metadata.setRequestObserver");
    if (f) f(std::move(observer));
}

}  // namespace qelmeta
