// Viewer templates: any template text renders or fails cleanly against a package with a
// file, a data set, a reference and a nested package; the output callbacks are opened and
// closed once, and nothing is left allocated. First byte: bit 0 text viewer, bit 1 collect
// the references.
#include <cstring>
#include <deque>
#include <string>
#include "common/host_services.h"
#include "viewer/viewer_engine.h"
#include "host/datasets/dataset_api.h"
#include "tests/fuzz/fuzz_zip.h"
#include "common/contract/publish_records.h"

namespace {

// Turns the fuzzer's bytes into a template file, renders it against one fixed package and aborts
// when the output callbacks or the allocations do not balance. The package is built at the first
// accepted input and shared by later runs, while the counts kept here and the allocator are new
// for each run. A render may leave names in the shared entries that belong to that run's
// allocator, so they have to be released before the allocator is checked.
struct Output {
    int opens = 0;
    int closes = 0;
    size_t bytes = 0;
};
StatusCode outOpen(void* o) {
    ++static_cast<Output*>(o)->opens;
    return VX_OK;
}
StatusCode outWrite(const char*, int32_t length, void* o) {
    static_cast<Output*>(o)->bytes += static_cast<size_t>(length);
    return VX_OK;
}
StatusCode outClose(void* o) {
    ++static_cast<Output*>(o)->closes;
    return VX_OK;
}

// The package every template renders against, made once.
struct Package {
    // A deque, because push_back leaves earlier elements where they are. The records hold bare
    // pointers into these strings, and a vector that grew would leave them dangling.
    std::deque<std::string> texts;
    PublishPackage root{}, inner{};
    PublishEntry entries[5]{};

    char* keep(const std::string& t) {
        texts.push_back(t);
        return texts.back().data();
    }
    // The length leaves out the terminating null, which keep's copy still has behind the text.
    void text(char*& field, int32_t& length, const std::string& t) {
        field = keep(t);
        length = static_cast<int32_t>(t.size());
    }
    // Appends at the tail, so a package lists its entries in the order of the calls. The entry's
    // own next must still be null, which the zeroed array gives.
    void link(PublishPackage& p, PublishEntry& e, int32_t kind) {
        e.kind = kind;
        e.package = &p;
        PublishEntry** at = &p.firstEntry;
        while (*at) at = &(*at)->next;
        *at = &e;
    }
    // Entries 0 to 3 go into the root package and entry 4 into the inner one, so a template can
    // meet all four kinds at the top and a file one level down.
    explicit Package(const std::string& dir) {
        fuzzzip::writeWhole(dir + "/notes.txt", "line one\nline two\n");
        root.number = 1;
        text(root.description, root.descriptionLength, "Quarterly package");
        text(root.nameValue, root.nameValueLength, "AUTHOR=Ann TEAM=(red blue)");
        text(root.abstract, root.abstractLength, "Sales & costs");
        text(root.locationPrefix, root.locationPrefixLength, "/pkg/");
        PublishEntry& file = entries[0];
        link(root, file, ENTRY_TEXT_FILE);
        text(file.description, file.descriptionLength, "Notes");
        text(file.nameValue, file.nameValueLength, "KIND=doc");
        text(file.mimeType, file.mimeTypeLength, "text/plain");
        text(file.file.path, file.file.pathLength, dir + "/notes.txt");
        file.file.sourceKind = kSourcePhysicalPath;
        PublishEntry& ds = entries[1];
        link(root, ds, ENTRY_DATASET);
        text(ds.description, ds.descriptionLength, "Class list");
        // Library and member names are fixed-width fields padded with blanks and without a
        // terminator: 8 bytes here, 32 for the member, of which nameLength counts the 5 used.
        std::memcpy(ds.dataset.member.libref, "FZVIEW  ", 8);
        std::memset(ds.dataset.member.name, ' ', 32);
        std::memcpy(ds.dataset.member.name, "CLASS", 5);
        ds.dataset.member.nameLength = 5;
        PublishEntry& ref = entries[2];
        link(root, ref, ENTRY_REFERENCE);
        text(ref.description, ref.descriptionLength, "Link");
        text(ref.reference.text, ref.reference.textLength, "http://example.com/x");
        ref.reference.referenceKind = REFERENCE_URL;
        PublishEntry& nested = entries[3];
        link(root, nested, ENTRY_PACKAGE);
        nested.nested.package = &inner;
        text(inner.description, inner.descriptionLength, "Inner package");
        text(inner.abstract, inner.abstractLength, "Inner abstract");
        PublishEntry& innerFile = entries[4];
        link(inner, innerFile, ENTRY_TEXT_FILE);
        text(innerFile.file.path, innerFile.file.pathLength, dir + "/notes.txt");
        innerFile.file.sourceKind = kSourcePhysicalPath;
        text(innerFile.mimeType, innerFile.mimeTypeLength, "text/plain");
    }
    // Names the engine gave entries belong to the publish; they go back after each run.
    void releaseNames(HostAllocator* allocator) {
        for (PublishEntry& e : entries)
            if (e.name) {
                // The size handed back has to match the allocation: the name's length plus one for
                // its terminator. Clearing the pointer keeps the next run from meeting a name of
                // an allocator that is gone.
                allocator->free(allocator, e.name, int64_t{e.nameLength} + 1, 0);
                e.name = nullptr;
                e.nameLength = 0;
            }
        root.generatedNames = inner.generatedNames = 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16)) return 0;
    qelhost::HostRuntime& host = fuzzHost();
    const std::string& dir = fuzzzip::fuzzFolder("fuzz_viewer_template");
    // The library and the data set must exist before the first render reads FZVIEW.CLASS. The
    // package is never deleted, since every later run uses it again.
    static Package* package = [&] {
        if (qelhost::data::assignLibrary("FZVIEW", dir + "/lib") != VX_OK) std::abort();
        qelhost::data::DataSetSpec cls;
        cls.variables = {qelhost::data::VariableSpec("NAME", kVarCharacter, 8), qelhost::data::VariableSpec("AGE")};
        cls.rows = {qelhost::data::Row{std::string("Alice"), 12.0}, qelhost::data::Row{std::string("Bob"), 13.5}};
        if (qelhost::data::createDataSet("FZVIEW", "CLASS", cls) != VX_OK) std::abort();
        return new Package(dir);
    }();
    std::string path = dir + "/template.txt";
    if (!fuzzzip::writeWhole(path, std::string(reinterpret_cast<const char*>(data + 1), size - 1))) return 0;
    char fileref[8];
    std::memset(fileref, ' ', 8);
    if (vxExtFilerefAssign(fileref, host.session(), "DISK    ", path.data(), static_cast<int32_t>(path.size()), nullptr) !=
        VX_OK)
        std::abort();

    FuzzAllocator allocator;
    Output out;
    const bool collect = data[0] & 2;
    PublishEntry** refs = nullptr;
    int32_t count = 0;
    // The status is ignored because a template may rightly fail. What counts is checked
    // afterwards.
    pubRenderViewer(host.session(), fileref, &package->root, &out, &outOpen, &outWrite, &outClose,
                 collect ? &refs : nullptr, collect ? &count : nullptr, &allocator,
                 (data[0] & 1) ? VIEWER_TEXT : VIEWER_HTML);
    // Close is due exactly once even when the render fails before opening, so 0 opens with 1 close
    // passes and 0 closes does not.
    if (out.closes != 1 || out.opens > 1) std::abort();
    // Just the array of 8-byte pointers is freed, so 3 references give back 24 bytes. The entries
    // it points to stay with the package.
    if (refs) allocator.free(&allocator, refs, int64_t{count} * 8, 0);
    package->releaseNames(&allocator);
    allocator.expectEmpty();
    vxExtFilerefClear(fileref, host.session());
    return 0;
}
