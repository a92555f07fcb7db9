// File items: the file behind an entry's reference read as text (records joined with CR LF)
// or as binary blocks, named, and uploaded as one document.
#include <cstring>
#include <string>
#include "common/host_services.h"
#include "common/name_rules.h"
#include "siteput/siteput_internal.h"
#include "pkgio/host_file_calls.h"
#include "common/status.h"

namespace {

// The block size asked of the file when it is opened, and also the record length reported for a
// binary file whose own length comes back as 0.
constexpr int32_t kBinaryBlock = 8092;

// Feeds one open file to the upload code piece by piece. It holds the file by reference and
// neither opens nor closes it, so the file must stay open and outlive the body.
class FileBody : public SiteUploadBody {
public:
    FileBody(ZipputSourceFile& file, bool text) : file_(file), text_(text) {}
    // In text mode, records are appended to the block without clearing it first, so the caller
    // must hand in an empty one. Leftover content would count toward the limit and would also keep
    // the end of data from being reported.
    StatusCode next(std::string& block) override {
        if (!text_) return file_.readBlock(block);
        // Several records per block keep the number of calls down.
        std::string line;
        // The limit is tested before a record is read, so a block can run over it by one record:
        // at 65530 bytes, an 80-byte record and its CR LF bring it to 65612.
        while (block.size() < 65536) {
            StatusCode st = file_.readLine(line);
            // Records gathered before the end go out as a normal block. The end itself is reported
            // by the following call, which starts empty and meets it again.
            if (st == VX_S_END_OF_DATA) return block.empty() ? VX_S_END_OF_DATA : 0;
            if (st) return st;
            block.append(line);
            block.append("\r\n");
        }
        return 0;
    }

private:
    ZipputSourceFile& file_;
    bool text_;
};

// The fileref of an entry's file: assigned for a path (cleared by the caller), else named.
StatusCode entryFileref(const EntryFileFields& f, HostSession* session, char* fileref, bool* assigned) {
    *assigned = false;
    if (f.sourceKind == kSourcePhysicalPath || f.sourceKind == kSourceCsvFile) {
        // The flag is set only after the assignment succeeds, so a failure here leaves the caller
        // nothing to clear.
        if (StatusCode st = pkgAssignPath(fileref, session, f.path, f.pathLength)) return st;
        *assigned = true;
        return 0;
    }
    if (f.sourceKind == kSourceFilerefName) {
        // A fileref is eight characters padded with blanks, with no terminator: a three-letter
        // name gets five blanks, and a longer name is cut at eight.
        std::memset(fileref, ' ', 8);
        std::memcpy(fileref, f.path, static_cast<size_t>(std::min(f.pathLength, 8)));
        return 0;
    }
    std::memcpy(fileref, f.fileref, 8);
    return 0;
}

// Takes the file name out of a path. When the host cannot split the path, the whole text serves as
// the name and the call still succeeds; other failures are passed on.
StatusCode nameOf(std::string_view path, std::string* name) {
    char buffer[260];
    int32_t length = 0;
    StatusCode st = vxExtPathSplit(path.data(), static_cast<int32_t>(path.size()), buffer, sizeof buffer, &length,
                                   nullptr, 0, nullptr);
    if (statusIs(st, VX_S_NOT_AVAILABLE)) {
        name->assign(path);
        return 0;
    }
    if (st) return st;
    name->assign(buffer, static_cast<size_t>(length));
    return 0;
}

// The document's name: the context's, else the one known without the file, else the file's own.
StatusCode documentName(SiteItemContext& ctx, const EntryFileFields& f, const std::string& fileName, std::string* out) {
    if (!ctx.itemName.empty()) {
        *out = ctx.itemName;
        return 0;
    }
    if (StatusCode st = siteputFileItemName(f, out)) return st;
    // An empty name with status 0 means only that none is known before the file is read, so the
    // search goes on.
    if (!out->empty()) return 0;
    if (!fileName.empty()) return nameOf(fileName, out);
    out->assign(f.path ? std::string_view(f.path, static_cast<size_t>(f.pathLength)) : std::string_view());
    return 0;
}

// A CSV text keeps what a reader needs to load it again.
std::string csvSubtype(const EntryFileFields& f) {
    char sep = f.csvSeparator ? static_cast<char>(f.csvSeparator) : ',';
    // The separator is normally set between double quotes, but a double quote used as separator is
    // set between backslashes. A semicolon with no variable names gives: dataType=csv
    // csvSeparator=";" csvNoVariableNames
    char quote = sep == '"' ? '\\' : '"';
    std::string s = "dataType=csv csvSeparator=";
    s += quote;
    s += sep;
    s += quote;
    if (f.csvFlags & kEntryCsvNoLabels) s += " csvNoLabels";
    if (f.csvFlags & kEntryCsvNoNames) s += " csvNoVariableNames";
    if (f.csvFlags & kEntryCsvUtf8) s += " csvUTF8";
    return s;
}

}  // namespace

// Names the item without opening the file. Status 0 with an empty result is a valid answer, given
// for a source that has neither a destination name nor a path.
StatusCode siteputFileItemName(const EntryFileFields& f, std::string* out) {
    out->clear();
    if (f.destinationName && f.destinationNameLength > 0) {
        std::string_view dn(f.destinationName, static_cast<size_t>(f.destinationNameLength));
        std::string name;
        if (StatusCode st = nameOf(dn, &name)) return st;
        // The destination name must survive nameOf unchanged, so one that carries a directory part
        // is refused rather than shortened silently.
        if (name != dn || !pubSafeName(dn)) {
            Insertion ins[2] = {insInt(20), insText("DESTINATION_FILENAME", 20)};
            if (StatusCode st = vxMsgArgsSet(ins, 2)) return st;
            return PUB_E_DESTINATION_FILENAME;
        }
        *out = name;
        return 0;
    }
    if (f.sourceKind == kSourcePhysicalPath || f.sourceKind == kSourceCsvFile)
        return nameOf(std::string_view(f.path, static_cast<size_t>(f.pathLength)), out);
    return 0;
}

StatusCode siteputUploadFileItem(SiteItemContext& ctx, const PublishEntry* entry) {
    const EntryFileFields& f = entry->file;
    HostSession* session = ctx.session;
    char fileref[8];
    bool assigned = false;
    // Returning here is harmless because nothing has been assigned yet. From the open onward,
    // failures travel in st instead, so that the close and the clear at the end run on each path.
    if (StatusCode st = entryFileref(f, session, fileref, &assigned)) return st;
    ZipputSourceFile file;
    bool text = ctx.textFlag;
    StatusCode st = file.open(fileref, session, kBinaryBlock);
    int32_t recordLength = 0;
    std::string fileName, name;
    if (st == 0) {
        StatusCode info = file.info(&recordLength, &fileName);
        // A file that cannot describe itself is still uploaded; documentName can then fall back to
        // the path.
        if (info != 0 && !statusIs(info, VX_S_NOT_AVAILABLE)) st = info;
    }
    if (st == 0) {
        if (text) {
            recordLength = 0;
            pkgTextRecordLength(fileref, session, &recordLength);
        } else if (recordLength == 0) {
            recordLength = kBinaryBlock;
        }
        st = documentName(ctx, f, fileName, &name);
    }
    // A subtype already present in the context wins. The generated one has to be in place before
    // siteputCopyDocument runs, which receives it through the context.
    if (st == 0 && f.sourceKind == kSourceCsvFile && ctx.itemSubtype.empty()) ctx.itemSubtype = csvSubtype(f);
    if (st == 0) {
        FileBody body(file, text);
        // No size up front: the collector grows its buffer geometrically.
        st = siteputCopyDocument(ctx, entry, name, body, entry->version, recordLength, 0);
    }
    // The file is closed before its fileref is cleared, since it was opened through that fileref.
    file.close();
    if (assigned) pkgExtFilerefClear(fileref, session);
    return st;
}

// An archive is sent as binary whatever the context's text flag says. Its fileref comes from the
// request, so none is assigned or cleared here.
StatusCode siteputUploadArchive(SiteItemContext& ctx, std::string_view listRelative) {
    ZipputSourceFile file;
    if (StatusCode st = file.open(ctx.request->archiveFileref, ctx.session, kBinaryBlock)) return st;
    FileBody body(file, false);
    return siteputCopyArchive(ctx, listRelative, body);
}
