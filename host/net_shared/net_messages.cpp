// Message texts of the network extensions, and their journal lines (in the host layer itself,
// so that the extensions in objects of their own share them).
#include "host/core/host.h"
#include "host/net_shared/xml_document.h"

namespace qelnet {
namespace {
// Supplies the wording for the status codes of the HTTP, XML and metadata client code, and reports
// failures under those codes. The table is handed to the host's message registrar during static
// initialization. At run time xmlRefused() joins the document's name and the reason into one
// detail text, records it with the host, and passes it to journalFailure(), which sends it to the
// journal as the single insertion. A text here that uses %1 therefore relies on its reporter to
// supply that insertion.
const qelhost::MessageText kTexts[] = {
    // %3, the status text, begins with the number %2.
    {PUB_E_HTTP_REQUEST, "%1 failed: HTTP status %3."},
    {PUB_E_HTTP_BODY, "Reading or writing the body of an HTTP request failed."},
    {PUB_E_HTTP_LEVEL, "The HTTP request failed at the HTTP level."},
    {VX_E_HTTP_CONNECT, "No connection to the HTTP server or proxy: %1"},
    {VX_E_HTTP_TLS, "The TLS connection was refused: %1"},
    {VX_E_HTTP_TRANSFER, "The HTTP exchange broke off: %1"},
    {VX_E_HTTP_BAD_URL, "The URL cannot be used for HTTP: %1"},
    {VX_E_NET_STALLED, "The server sent and took less than 1 KiB in the time QEL_STALL_TIMEOUT allows (60 seconds unless "
                       "set); the exchange was given up."},
    {VX_E_HTTP_CUT_SHORT, "The server's reply to %1 was cut short."},
    {VX_E_DAV_REPLY_TOO_LARGE, "The server's reply to %1 is larger than QEL_DAV_REPLY_LIMIT allows (64 MiB unless set; a "
                               "listing read as it arrives may be 16 times that); it was not read further."},
    {VX_E_HTTP_CONTROL_CHAR, "A value of the request holds a control character (CR, LF or another) and was not sent: %1"},
    {VX_E_HTTP_BODY_LENGTH, "The body of %1 is not proved whole and was not kept."},
    {VX_E_HTTP_ENCODING, "The body of %1 came with a Content-Encoding that was not asked for and was not kept."},
    {VX_E_HTTP_WEAKER_LOGIN, "The login of %1 was refused: the server offers a weaker one than it asked for before."},
    {VX_E_HTTP_LOGIN_ENDED, "The server's login ended during the upload of %1, whose body cannot be sent again."},
    {VX_E_HTTP_HEADER_TOO_LARGE, "The server's response header to %1 is too large and was not read."},
    {VX_W_HTTP_CLEAR_PASSWORD, "A password goes to %1 as an HTTP Basic login over plain http://, readable by anyone on "
                               "the way; use https:// or a server that asks for Digest."},
    {0x003fc840u, "%1"},
    {VX_E_XML_PARSE, "The XML document is not well-formed or holds a document type declaration: %1"},
    {VX_E_XML_BUILD, "The XML document could not be built: %1"},
    {VX_E_XML_LIMIT, "The XML reply passes a bound of the reader and was not read further: %1"},
    {VX_E_HOST_UNKNOWN, "The host name is not known."},
    {VX_E_SERVICE_UNKNOWN, "The service name is not known."},
    {VX_E_URI_PARSE, "The text is not a URL."},
    {VX_S_META_NOT_FOUND, "The metadata server has no such object."},
    {VX_E_SERVICE_DOWN, "The metadata server's client service is not running."},
    {VX_E_SERVICE_START, "The metadata server's client service could not be started."},
    {VX_E_XML_NAME, "The name is not a valid XML name."},
    {VX_E_XML_PREFIX, "No namespace declaration in scope binds the prefix of the name."},
};
// Must stay below kTexts and in static storage: its constructor receives the table, and objects of
// one source file are initialized in the order they are defined.
qelhost::MessageRegistrar g_netMessages(kTexts);
}  // namespace

void journalFailure(Journal* journal, StatusCode status, std::string_view text) {
    // A journal is optional, so null is simply skipped. The stamp is compared before log is looked
    // at, so a structure that does not carry the expected mark is never called through.
    if (!journal || journal->stamp != kJournalStamp || !journal->log) return;
    // The length travels with the pointer because a string_view need not end in NUL.
    Insertion ins = insText(text.data(), static_cast<int64_t>(text.size()));
    journal->log(journal, 4, status, &ins, 1);
}

// Returns the status it was given, so a caller can report and leave in one return statement. The
// detail is recorded even when there is no journal to write to.
StatusCode xmlRefused(Journal* journal, StatusCode status, std::string_view what, std::string_view why) {
    std::string detail(what);
    // With what "XML document" and why "too deep" the detail is "XML document: too deep"; an empty
    // why leaves just "XML document", without a trailing colon.
    if (!why.empty()) detail += ": " + std::string(why);
    qelhost::failureDetail(status, detail);
    journalFailure(journal, status, detail);
    return status;
}

}  // namespace qelnet
