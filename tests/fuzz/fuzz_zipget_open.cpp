// Package open and data set image reading: any archive opens or fails cleanly, every entry
// of it is retrieved or refused cleanly, and all records are freed with their exact sizes.
// First byte even: the rest is a whole archive. Odd: the rest is a data set image, stored as
// the one member of an archive whose property text takes its observation count and entry
// version from the next two bytes.
#include <unistd.h>
#include <string>
#include "tests/fuzz/fuzz_zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > (1u << 20)) return 0;
    const std::string& dir = fuzzzip::fuzzFolder("fuzz_zipget");
    std::string archive;
    if ((data[0] & 1) == 0) {
        archive.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    } else {
        int nobs = data[1] % 8;
        int version = 30 + data[2] % 5;
        std::string comment = "__type__=dataset __version__=" + std::to_string(version) +
                              " __nobs__=" + std::to_string(nobs);
        archive = fuzzzip::storedZip("fuzz.qad", comment, std::string(reinterpret_cast<const char*>(data + 3), size - 3));
    }
    std::string path = dir + "/input.qpk";
    if (!fuzzzip::writeWhole(path, archive)) return 0;
    fuzzzip::openAndRetrieveAll(path);
    unlink(path.c_str());
    return 0;
}
