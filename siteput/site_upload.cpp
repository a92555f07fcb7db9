// Document upload by CopyIntoItems: the content as one base64 text handed to the document
// without a copy, the item's QEL columns as field information, the CopyResult as status.
#include <cstring>
#include <string>
#include "common/host_services.h"
#include "common/journal_message.h"
#include "common/module_globals.h"
#include "common/name_value.h"
#include "siteput/site_soap_request.h"
#include "siteput/site_reply_status.h"
#include "webio/site_mark.h"
#include "webio/site_columns.h"
#include "webio/held_journal.h"
#include "common/text_helpers.h"
#include "pkgio/entry_versions.h"

namespace {

// Both uploads, of a single entry and of a package archive, check the name/value text first, take
// a position and then give copyIntoItems a callback that adds their columns. copyIntoItems builds
// the request, attaches a Base64Producer that pulls blocks from the body, sends it and turns the
// reply into one status: success, a refusal worded by siteputUploadRefused, or the journal's
// status. The request's own messages wait in a HeldJournal until the outcome is known. A position
// that was taken is confirmed with siteputPositionUsed once the upload has succeeded.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The document's bytes as base64 pieces, encoded as the entry is read: the document sends
// them from its own file, so the content is never held whole.
class Base64Producer : public XmlTextProducer {
public:
    explicit Base64Producer(SiteUploadBody& body) : XmlTextProducer{&step}, body_(body) {}
    int64_t bytes = 0;    // of the document
    int64_t length = 0;   // of its base64 text

private:
    // The static callback given to the base class, which reaches the producer by a cast. The
    // pointer it hands out leads into out_, so it holds good until the next call refills that
    // buffer. At the end of the data or on an error out_ is empty and n is 0.
    static StatusCode step(XmlTextProducer* self, const char** data, int64_t* n) {
        auto* p = static_cast<Base64Producer*>(self);
        StatusCode st = p->fill();
        *data = p->out_.data();
        *n = static_cast<int64_t>(p->out_.size());
        p->length += *n;
        return st;
    }
    // Loops until there is text to give, because a block can be empty or leave fewer than three
    // bytes to encode. A return of 0 therefore comes with at least four characters. Bytes that
    // fill no group wait in carry_ for the next block, so padding appears at the very end and not
    // between blocks.
    StatusCode fill() {
        out_.clear();
        while (out_.empty()) {
            if (done_) return PUB_CB_END_OF_DATA;
            block_.clear();
            StatusCode st = body_.next(block_);
            if (statusIs(st, VX_S_END_OF_DATA)) {
                // The end is remembered, not returned at once, since encodeLast may still produce
                // text. With a remainder the loop stops on its four characters and the following
                // call reports the end; without one the loop turns once more and reports it now.
                done_ = true;
                encodeLast();
                continue;
            }
            if (st) return st;
            bytes += static_cast<int64_t>(block_.size());
            carry_.append(block_);
            // Full groups of three are encoded and the rest is kept. A first block of 10 bytes
            // gives whole = 9, 12 characters and one byte carried; a second block of 5 makes 6
            // bytes, so 8 characters and nothing carried.
            size_t whole = carry_.size() / 3 * 3;
            out_.resize(whole / 3 * 4);
            for (size_t i = 0, o = 0; i < whole; i += 3, o += 4)
                encode3(reinterpret_cast<const unsigned char*>(carry_.data()) + i, &out_[o]);
            carry_.erase(0, whole);
        }
        return 0;
    }
    // One or two bytes can be left here. The missing ones count as zero, then '=' takes the place
    // of the characters that carry no data: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    void encodeLast() {
        if (carry_.empty()) return;
        unsigned char g[3] = {static_cast<unsigned char>(carry_[0]),
                              carry_.size() > 1 ? static_cast<unsigned char>(carry_[1]) : static_cast<unsigned char>(0), 0};
        out_.resize(4);
        encode3(g, &out_[0]);
        if (carry_.size() == 1) out_[2] = '=';
        out_[3] = '=';
        carry_.clear();
    }
    // Cuts 24 bits into four 6-bit indexes into kAlphabet. "Man" is 0x4D 0x61 0x6E, which gives
    // 19, 22, 5 and 46, so "TWFu". The input has to be unsigned: a negative char would yield an
    // index outside the table.
    static void encode3(const unsigned char* in, char* out) {
        out[0] = kAlphabet[in[0] >> 2];
        out[1] = kAlphabet[((in[0] & 3) << 4) | (in[1] >> 4)];
        out[2] = kAlphabet[((in[1] & 15) << 2) | (in[2] >> 6)];
        out[3] = kAlphabet[in[2] & 63];
    }
    // Held by reference, so the body must outlive the producer.
    SiteUploadBody& body_;
    // block_ is the latest read, carry_ the zero to two bytes left over between blocks, out_ the
    // text last handed out.
    std::string block_, carry_, out_;
    bool done_ = false;
};

}  // namespace

// A name/value text is checked before anything is sent: a malformed list gets the parser's status.
StatusCode siteputCheckNameValues(const char* text, int32_t length) {
    // An absent or empty list is valid and the parser is not asked.
    if (!text || length == 0) return 0;
    HostControlBlock* control = qelControl();
    NameValuePair* chain = nullptr;
    // Only the status is wanted, so the chain is freed straight away, also when the parser set one
    // and then failed. The parser gets the address of the local length, which leaves the caller's
    // count untouched.
    StatusCode st = pubParseNameValueList(&chain, kEncodingUtf8, text, &length, kNvCaseKept, control->requestAllocator);
    if (chain) pubFreeNameValueList(chain, control->requestAllocator);
    return st;
}

namespace {

const std::string kRequestTooLarge = "MaxRequestLength";

// Whether a document that is there after an upload's answer was lost can only be this upload's:
// in our own staging (nobody else writes there), under a name it did not hold before.
bool answeredByWhatIsThere(const SiteItemContext& ctx, std::string_view listRelative) {
    // Outside our staging a document found later may be somebody else's. Inside it, the name
    // counts as new without ifExistsUpdate or when it is the staged root itself. Otherwise the
    // existing items must have been read and must not hold this path, because an unread folder
    // proves nothing.
    if (!siteputInOwnStaging(ctx, listRelative)) return false;
    if (!ctx.destination->ifExistsUpdate || listRelative == ctx.stagedRoot) return true;
    return ctx.existingRead && !siteputExistingItem(ctx, siteputServerPath(ctx, listRelative));
}

// Builds and sends one CopyIntoItems; `addFields` adds the field information.
template <class AddFields>
StatusCode copyIntoItems(SiteItemContext& ctx, std::string_view listRelative, SiteUploadBody& body, int64_t,
                         bool faults, AddFields addFields) {
    SiteInstance* si = ctx.instance;
    std::string url = siteputItemUrl(ctx, listRelative);
    std::string shown = siteputShownUrl(ctx, listRelative);
    // Decided before the request goes out, from what ctx knows of the time before this upload.
    const bool lookUp = answeredByWhatIsThere(ctx, listRelative);
    HeldJournal held;   // what the request says goes on once its failure stands
    SiteSoapRequest req(si, ctx.destination, &held);
    if (StatusCode st = req.begin(kCopyService, "CopyIntoItems", soapflag::kDocumentStream, si->pool)) {
        held.pass(si->journal);
        return st;
    }
    XmlNode* m = req.method();
    // The nodes are added in the order of the operation's parameters: source, destinations,
    // fields, stream. The content travels in the request itself, so no source document is named.
    req.add(m, "SourceUrl", "''");
    req.add(req.add(m, "DestinationUrls"), "string", url);
    XmlNode* fields = req.add(m, "Fields");
    auto field = [&](std::string_view type, std::string_view display, std::string_view internal, std::string_view value) {
        XmlNode* f = req.add(fields, "FieldInformation");
        req.attribute(f, "Type", type);
        req.attribute(f, "DisplayName", display);
        req.attribute(f, "InternalName", internal);
        req.attribute(f, "Value", value);
    };
    if (StatusCode st = addFields(field)) return st;
    // Passed on by address, so it is declared at function level, where it is still alive when
    // invoke runs.
    Base64Producer content(body);
    if (!req.addStreamText(req.add(m, "Stream"), &content)) {
        held.pass(si->journal);
        return siteputJournalStatus(si);
    }
    int64_t bytes = content.bytes, length = content.length;
    SoapReply reply;
    reply.handlers.onStartElement = reinterpret_cast<void*>(&siteputOnCopyResultElement);
    if (faults) reply.handlers.onCharacters = reinterpret_cast<void*>(&siteputOnFaultText);
    StatusCode st = req.invoke(reply);
    const SoapReplyState& r = reply.reply;
    // A failure without an error code, a fault or a size refusal leaves open whether the server
    // stored the document. If lookUp holds, finding the item settles it: the held messages are
    // dropped and the upload counts as done. If the item cannot be read or is not there, the
    // failure stands.
    if (lookUp && st != 0 && st != VX_E_SOAP_FAULT && !r.hasCode && !r.hasFaultCode && !statusIs(st, VX_E_SOAP_TOO_LARGE)) {
        SiteItemState there;
        if (siteputReadItem(ctx, listRelative, &there) == 0 && there.exists) {
            held.forget();
            return 0;
        }
    }
    // The outcome is final from here on, so the held messages reach the instance's journal ahead
    // of those added below.
    held.pass(si->journal);
    std::string limit;
    // A size refusal with no code from the server gets its text here. Both sizes are given because
    // base64 grows the content: 10 bytes are sent as 16 characters.
    if (!r.hasCode && !r.hasFaultCode && statusIs(st, VX_E_SOAP_TOO_LARGE)) {
        pubJournalMessage(si->journal, 4, st);
        limit = "the document of " + std::to_string(bytes) + " bytes (" + std::to_string(length) +
                " as base64) is over the server's maximum request length";
    }
    if (r.hasCode || r.hasFaultCode || !limit.empty()) {
        // A result code goes before a fault, and a fault before the size text. Code and message
        // are chosen by the same tests so that they belong to the same cause.
        const std::string& code = r.hasCode ? r.errorCode : r.hasFaultCode ? r.faultCode : kRequestTooLarge;
        const std::string& message = r.hasCode ? r.errorText : r.hasFaultCode ? r.faultText : limit;
        return siteputUploadRefused(shown, code, message);
    }
    if (st != 0) {
        pubJournalMessage(si->journal, 4, st);
        return siteputJournalStatus(si);
    }
    return 0;
}

}  // namespace

// The checks come before the position is taken and before the request is built, so a bad list or
// name fails without touching the server through copyIntoItems. The name is registered in
// ctx.names before the upload, and stays registered here if the upload then fails.
StatusCode siteputCopyDocument(SiteItemContext& ctx, const PublishEntry* head, std::string_view name,
                               SiteUploadBody& body, int32_t version, int32_t recordLength, int64_t sizeHint) {
    if (StatusCode st = siteputCheckNameValues(head->nameValue, head->nameValueLength)) return st;
    if (StatusCode st = pubCheckSegment(ctx.instance->journal, name)) return st;
    if (StatusCode st = siteputCheckName(name)) return st;   // a name only the opened file told
    if (ctx.names) {
        // A second entry under a name this folder holds would replace the first.
        bool file = head->kind == ENTRY_TEXT_FILE || head->kind == ENTRY_BINARY_FILE;
        // The source handed to take is the path where a file entry has one, otherwise the name
        // itself.
        std::string_view source = file && head->file.path && head->file.pathLength > 0
                                      ? std::string_view(head->file.path, static_cast<size_t>(head->file.pathLength))
                                      : name;
        if (StatusCode st = ctx.names->take(ctx.instance->journal, name, source)) return st;
    }
    std::string listRelative = siteputJoin(ctx.folderPath, name);
    int32_t position = siteputTakePosition(ctx, siteputServerPath(ctx, listRelative));
    StatusCode st = copyIntoItems(ctx, listRelative, body, sizeHint, true, [&](auto& field) -> StatusCode {
        field("Choice", "Content Type", "ContentType", "QEL Document");
        // Optional columns are left out when their text is empty; they are not sent with an empty
        // value.
        if (!pubTextView(head->description, head->descriptionLength).empty())
            field("Text", "Description", siteColumn(SiteColumn::description),
                  pubTextView(head->description, head->descriptionLength));
        field("Number", "Position", siteColumn(SiteColumn::position), std::to_string(position));
        field("Text", "File Type", siteColumn(SiteColumn::type), ctx.itemType);
        if (!pubTextView(head->mimeType, head->mimeTypeLength).empty())
            field("Text", "Mime Type", siteColumn(SiteColumn::mimeType), pubTextView(head->mimeType, head->mimeTypeLength));
        if (!pubTextView(head->nameValue, head->nameValueLength).empty())
            field("Text", "Name/Value Pairs", siteColumn(SiteColumn::nameValuePairs),
                  pubTextView(head->nameValue, head->nameValueLength));
        // The offset belongs to the encoding, so the two are sent together or not at all. An
        // offset of 0 is still sent.
        if (!ctx.encoding.empty()) {
            field("Text", "Encoding", siteColumn(SiteColumn::encoding), ctx.encoding);
            field("Number", "Encoding Offset", siteColumn(SiteColumn::encodingOffset),
                  std::to_string(ctx.encodingOffset));
        }
        if (recordLength != 0) field("Number", "Maximum Record Length", siteColumn(SiteColumn::maximumLength),
                                     std::to_string(recordLength));
        if (!ctx.itemSubtype.empty()) {
            std::string sub = ctx.itemSubtype;
            // With idFlag set the id follows in parentheses: subtype "abc" and id 7 give "abc(7)".
            if (ctx.idFlag) sub += "(" + std::to_string(ctx.id) + ")";
            field("Text", "File Subtype", siteColumn(SiteColumn::subType), sub);
        }
        field("Number", "File Format Version", siteColumn(SiteColumn::version), std::to_string(version));
        return 0;
    });
    if (st == 0) siteputPositionUsed(ctx, position);
    return st;
}

// A code that tells nothing ("Unknown", or none) is left out: the server's text says it all.
StatusCode siteputUploadRefused(const std::string& shown, const std::string& code, const std::string& message) {
    const bool told = !code.empty() && code != kSiteUnknownCode;
    const std::string& first = told ? code : message;
    // With a telling code the insertions are the URL's length, the URL, the code and the message.
    // Without one, first is already the message and the count of 3 drops the fourth, so the same
    // text is not inserted twice.
    Insertion ins[4] = {insInt(static_cast<int64_t>(shown.size())), insText(shown.data(), static_cast<int64_t>(shown.size())),
                        insText(first.data(), static_cast<int64_t>(first.size())),
                        insText(message.data(), static_cast<int64_t>(message.size()))};
    if (StatusCode s = vxMsgArgsSet(ins, told ? 4 : 3)) return s;
    return PUB_E_SITE_UPLOAD;
}

// The package archive as one document with the package's own columns but its type, which it
// gets with its final name.
StatusCode siteputCopyArchive(SiteItemContext& ctx, std::string_view listRelative, SiteUploadBody& body) {
    PublishPackage* p = ctx.package;
    SiteDestination* d = ctx.destination;
    if (StatusCode st = siteputCheckNameValues(p->nameValue, p->nameValueLength)) return st;
    std::string serverPath = siteputServerPath(ctx, listRelative);
    // One reading of the clock serves the package's creation time and both creation columns, so
    // the three agree.
    double now = 0;
    if (StatusCode st = vxDateTimeNow(&now)) return st;
    p->creation = now;
    std::string created, digits;
    if (StatusCode st = siteputDateTimeText(ctx.session, now, &created, &digits)) return st;
    int32_t position = siteputTakePosition(ctx, serverPath);
    // The false leaves the fault text handler unset for an archive, unlike for a document.
    StatusCode st = copyIntoItems(ctx, listRelative, body, 0, false, [&](auto& field) -> StatusCode {
        field("Choice", "Content Type", "ContentType", "QEL Archive");
        if (!pubTextView(p->abstract, p->abstractLength).empty())
            field("Text", "Abstract", siteColumn(SiteColumn::abstract), pubTextView(p->abstract, p->abstractLength));
        if (!pubTextView(p->description, p->descriptionLength).empty())
            field("Text", "Description", siteColumn(SiteColumn::description),
                  pubTextView(p->description, p->descriptionLength));
        field("Number", "Position", siteColumn(SiteColumn::position), std::to_string(position));
        field("Text", "Publisher", siteColumn(SiteColumn::publisherAlias), siteputPublisherAlias(d));
        if (!pubTextView(p->nameValue, p->nameValueLength).empty())
            field("Text", "Name/Value Pairs", siteColumn(SiteColumn::nameValuePairs),
                  pubTextView(p->nameValue, p->nameValueLength));
        field("Text", "Creation Datetime (GMT)", siteColumn(SiteColumn::creation), created);
        field("Number", "Numeric Creation DateTime", siteColumn(SiteColumn::creationNumeric), digits);
        field("Number", "File Format Version", siteColumn(SiteColumn::version),
              std::to_string(kArchiveDocumentVersion));
        // Staged beside its target: the writer's lease, cleared as it takes the target's name.
        if (ctx.lease) field("Text", "File Subtype", siteColumn(SiteColumn::subType),
                             siteMarkWriting(ctx.lease->lease));
        return 0;
    });
    if (st == 0) siteputPositionUsed(ctx, position);
    return st;
}
