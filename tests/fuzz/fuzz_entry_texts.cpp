// Texts an archive carries for its entries: the property text of a member (its zip comment),
// the name/value text in the member's extra field, and the text of a reference member. Any
// text opens or is refused cleanly, and every record is freed with its exact size.
// First byte modulo 3: 0 the rest is a member's property text; 1 its extra-field text (the
// property text names a binary file); 2 a reference member's text, whose kind the second
// byte picks.
#include <unistd.h>
#include <string>
#include "host/arceng/engine_impl.h"
#include "tests/fuzz/fuzz_zip.h"

namespace {
const char* const kReferenceWords[] = {"HTML", "DATASET", "TEXT", "BINARY", "MDDB",
                                       "DMDB", "FDB",     "SQLVIEW", "URL", "unknown"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 16)) return 0;
    const std::string& dir = fuzzzip::fuzzFolder("fuzz_entry_texts");
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string archive;
    switch (data[0] % 3) {
        case 0:
            archive = fuzzzip::storedZip("member.bin", text, "contents\n");
            break;
        case 1:
            archive = fuzzzip::storedZip("member.bin", "__type__=binfile __version__=1", "contents\n",
                                         arceng::kExtraTextFieldId, text.substr(0, 60000));
            break;
        default: {
            std::string comment = std::string("__type__=referen __version__=1 __refType__=") +
                                  kReferenceWords[data[1] % 10];
            archive = fuzzzip::storedZip("qel001.ref", comment, text);
            break;
        }
    }
    std::string path = dir + "/input.qpk";
    if (!fuzzzip::writeWhole(path, archive)) return 0;
    fuzzzip::openAndRetrieveAll(path);
    unlink(path.c_str());
    return 0;
}
