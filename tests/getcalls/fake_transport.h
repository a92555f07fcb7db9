// A retrieval transport the tests provide as the host module REQGET (the FROM_REQUESTER row):
// it delivers an in-memory package with one entry of every kind and records every call.
#pragma once
#include <string>
#include <vector>
#include "common/contract/retrieve_records.h"

namespace faketransport {

struct Piece {
    std::string name;         // file name (name kind 1); empty: no piece
    std::string url;
    std::string text;
    std::string encoding;
    int32_t encodingOffset = 0;
};

struct Config {
    int packages = 1;                    // package records one openPackage delivers
    bool deliverNothing = false;
    StatusCode openPackageStatus = 0;
    StatusCode openLocationStatus = 0;
    std::vector<std::string> unsupportedOptions;   // answered VX_E_NOT_SUPPORTED
    uint32_t referenceKind = 2;
    std::string referenceText = "work.sample";
    std::vector<Piece> bodies{Piece{"body1.html", "index.html", "<html>one</html>", "", 0}};
    Piece frame{"frame.html", "frame.html", "<frameset/>", "", 0};
    Piece contents;
    Piece pages;
    int framesets = 0;                   // frameset slots announced without a piece
    std::vector<Piece> framesetPieces;   // frameset pieces with their files (in place of the slots)
    int viewerKind = 1;
    std::string viewerText = "<html>viewer</html>";
    std::string viewerEncoding;
    int32_t viewerEncodingOffset = 0;
    size_t blockSize = 4096;             // bytes per reader block
    bool cacheNested = false;            // a second open hands back the first open's record
    StatusCode nestedStatus = 0;         // what openNestedPackage answers (a warning still delivers)
};

// What the transport saw.
struct Log {
    std::vector<std::string> calls;      // "setOption NAME=VALUE", "retrieveFile 1:path", ...
    int instances = 0, terminated = 0, closed = 0, nestedOpened = 0, readersOpen = 0;
    std::string lastLocation;
    int32_t lastCsvFlags = -1;
    int lastCsvSeparator = -1;
    std::string lastOptions;             // DATASET_OPTIONS seen by retrieveDataSet ("<none>" when null)
};

Config& config();
Log& log();
void reset();

// Entry order of the delivered package (ids follow the package record's id in this order).
enum EntryIndex {
    kNested, kHtml, kDataSet, kTextFile, kBinaryFile, kMddb, kDmdb, kFdb, kView, kReference, kCatalog,
    kViewer, kCsvFile, kEntryCount
};

}  // namespace faketransport
