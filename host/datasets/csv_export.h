// The CSV text of a data set's records and the file it goes into: one set of rules for
// exporting a stored data set and for writing one while it is being stored, so that both give
// the same bytes (names row, labels row, CR LF, quotes where needed).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "common/host_service_types.h"
#include "host/datasets/formats.h"

namespace qelhost::data {

struct VarInfo;

// Rows of CSV text from records laid out as the variables describe (offset, length, type).
// Numbers are written exactly (see appendNumber), whatever format the variable carries.
class CsvText {
public:
    // flags: no names row 1, no labels row 2; separator 0 is ','.
    CsvText(const std::vector<std::unique_ptr<VarInfo>>& vars, uint8_t separator, uint32_t flags);
    // The names and labels rows the flags ask for, each with its CR LF.
    void appendHeader(std::string& out) const;
    // One observation's row with its CR LF.
    void appendRow(const uint8_t* record, std::string& out) const;

private:
    struct Column {
        bool numeric;
        int32_t offset;
        int32_t length;
        std::string name, label;
    };
    void appendNumber(double value, std::string& out) const;

    std::vector<Column> columns_;
    char separator_;
    uint32_t flags_;
};

// A CSV file written in large pieces under a working name and given its own name only when
// complete; dropped (the working file removed) unless committed.
class CsvFileWriter {
public:
    CsvFileWriter() = default;
    CsvFileWriter(const CsvFileWriter&) = delete;
    CsvFileWriter& operator=(const CsvFileWriter&) = delete;
    ~CsvFileWriter() { abandon(); }

    StatusCode open(std::string workingPath);
    // Text appended here is written once enough has gathered (flushIfFull) or at commit.
    std::string& text() { return pending_; }
    StatusCode flushIfFull() { return pending_.size() >= kPiece ? flush() : VX_OK; }
    // Writes the rest, closes the file and renames it to `target` (kept where it is when that
    // is its working name). Dropped when any step fails.
    StatusCode commit(const std::string& target);
    void abandon();

private:
    static constexpr size_t kPiece = 1 << 20;
    StatusCode flush();

    int fd_ = -1;
    std::string path_;
    std::string pending_;
};

}  // namespace qelhost::data
