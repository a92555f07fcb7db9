// The CSV loader: reads the text chunk by chunk, decides the columns from the header rows
// and the first data row, creates the data set and appends one observation per row. It reads
// the CSV text a data set was written as, whose columns keep one type throughout: a later value
// that is no number in a numeric column is stored as missing and named in a warning. (The host's
// import of files from outside types a column by all of its values instead; both split rows by
// common/csv_fields.h.)
#include "pkgio/csv_loader.h"
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>
#include "common/csv_fields.h"
#include "common/csv_writer.h"
#include "common/host_services.h"
#include "common/module_globals.h"
#include "common/pub_alloc.h"
#include "common/text_helpers.h"

namespace {

struct CsvColumn {
    std::string name;
    std::string label;
    int32_t length = 0;
    int32_t type = kVarCharacter;
    int32_t offset = 0;
    // Values of a numeric column that are no number (stored as missing): how many, the first.
    int64_t notNumbers = 0;
    int64_t firstNotNumberRow = 0;
    std::string firstNotNumber;
};

// The session-encoded text, pulled through the read callback; rows are cut from it.
class CsvSource {
public:
    CsvSource(void* context, CsvLoadReadFn read, int32_t inputEncoding, int32_t sessionEncoding, char sep)
        : context_(context), read_(read), from_(inputEncoding), to_(sessionEncoding), sep_(sep) {}

    // Next row without its line end (CR LF or LF). Returns VX_S_END_OF_DATA when no row is
    // left; a last row without a line end is still delivered.
    StatusCode nextRow(std::string& row) {
        for (;;) {
            if (findRowEnd()) {
                int64_t end = scan_;   // position of the LF
                int64_t stop = end > start_ && text_[end - 1] == '\r' ? end - 1 : end;
                row.assign(text_, start_, stop - start_);
                start_ = scan_ = end + 1;
                quotes_.reset();
                compact();
                return VX_OK;
            }
            if (ended_) {
                if (quotes_.inQuotes) return PUB_E_CSV_QUOTING;
                if (start_ >= static_cast<int64_t>(text_.size())) return VX_S_END_OF_DATA;
                row.assign(text_, start_, std::string::npos);
                if (!row.empty() && row.back() == '\r') row.pop_back();
                start_ = scan_ = static_cast<int64_t>(text_.size());
                return VX_OK;
            }
            if (StatusCode st = pull()) return st;
        }
    }
    StatusCode readStatus() const { return endStatus_; }

private:
    // Finds the LF that ends the row starting at start_, outside quotes.
    bool findRowEnd() {
        const char* t = text_.data();
        const char* e = t + text_.size();
        while (t + scan_ < e) {
            const char* b = t + scan_;
            const char* lf = static_cast<const char*>(std::memchr(b, '\n', static_cast<size_t>(e - b)));
            const char* stop = lf ? lf : e;
            quotes_.scan(b, stop, sep_);
            scan_ = stop - t;
            if (!lf) return false;
            if (!quotes_.inQuotes) return true;
            quotes_.scan(lf, lf + 1, sep_);   // a line end inside a quoted field is its data
            ++scan_;
        }
        return false;
    }
    void compact() {
        if (start_ > (1 << 16) && start_ * 2 > static_cast<int64_t>(text_.size())) {
            text_.erase(0, static_cast<size_t>(start_));
            scan_ -= start_;
            start_ = 0;
        }
    }
    StatusCode pull() {
        const void* data = nullptr;
        int32_t length = 0;
        StatusCode st = read_(&data, &length, context_);
        if (statusIs(st, VX_S_END_OF_DATA)) {
            endStatus_ = st;
            ended_ = true;
            return convert(true);
        }
        if (st) return st;
        if (length > 0 && data) raw_.append(static_cast<const char*>(data), static_cast<size_t>(length));
        return convert(false);
    }
    // Converts the raw bytes up to their last LF (no multi-byte character straddles it),
    // or everything at the end of the text.
    StatusCode convert(bool all) {
        if (raw_.empty()) return VX_OK;
        if (from_ == to_) {
            text_ += raw_;
            raw_.clear();
            return VX_OK;
        }
        size_t cut = all ? raw_.size() : raw_.rfind('\n');
        if (cut == std::string::npos) return VX_OK;
        if (!all) ++cut;
        size_t base = text_.size();
        int64_t room = static_cast<int64_t>(cut) * 2 + 16;
        for (;;) {
            text_.resize(base + static_cast<size_t>(room));
            int64_t produced = 0;
            StatusCode st = vxTranscode(from_, to_, raw_.data(), static_cast<int64_t>(cut), text_.data() + base, room, &produced);
            if (statusIs(st, VX_E_BUFFER_SMALL)) {
                room = produced > room ? produced : room * 2;
                continue;
            }
            if (st) {
                text_.resize(base);
                return st;
            }
            text_.resize(base + static_cast<size_t>(produced));
            break;
        }
        raw_.erase(0, cut);
        return VX_OK;
    }

    void* context_;
    CsvLoadReadFn read_;
    int32_t from_, to_;
    char sep_;
    std::string raw_, text_;
    int64_t start_ = 0, scan_ = 0;
    CsvQuoteScan quotes_;
    bool ended_ = false;
    StatusCode endStatus_ = VX_S_END_OF_DATA;
};

// One row's fields; a quote left open or text after a closing quote is a quoting fault.
StatusCode splitRow(const std::string& row, char sep, std::vector<std::string>& fields, size_t& count) {
    return csvSplitFields(row, sep, fields, count) ? VX_OK : PUB_E_CSV_QUOTING;
}

// Reads the whole field: a longer number (full precision text) read only in its first 32
// characters would load as another value.
int32_t numberWidth(const std::string& text) { return text.size() > 32 ? static_cast<int32_t>(text.size()) : 32; }

bool readsAsNumber(const std::string& text, double* out) {
    NumberConversion c{};
    c.width = numberWidth(text);
    c.text = text.data();
    c.length = static_cast<int32_t>(text.size());
    c.target = out;
    if (text.empty() || vxNumberRead(&c) != VX_OK) return false;
    uint64_t bits;
    std::memcpy(&bits, out, 8);
    return ((bits >> 52) & 0x7ff) != 0x7ff;
}

double missingDot() {
    uint64_t b = missingBits(kMissingDot);
    double v;
    std::memcpy(&v, &b, 8);
    return v;
}

struct Loader {
    HostSession* session;
    const char* library;
    const DataSetMemberName* member;
    const char* options;
    char separator;
    uint32_t flags;
    void* context;
    CsvLoadOpenFn open;
    CsvLoadReadFn read;
    CsvLoadCloseFn close;
    std::vector<CsvColumn> columns;
    bool cut = false, restart = false;

    StatusCode createDataSet(DataSetHandle** ds, RecordMap** map, int32_t* recordLength) {
        DataSetOpenBlock block = pubCsvDataSetBlock(session, library, member, kDataSetModeCreate);
        // The options shape the data set being created, as for an image entry.
        StatusCode st = vxDataSetApplyOptions(kOptionsForCreate, options, &block, 1);
        if (statusFailed(st)) return st;
        st = vxDataSetOpen(ds, &block);
        if (statusFailed(st)) return st;
        if (st) vxStatusIssue(0, st);
        st = vxRecordMapCreate(*ds, static_cast<int32_t>(columns.size()), 0, map);
        int32_t offset = 0;
        for (size_t i = 0; !statusFailed(st) && i < columns.size(); ++i) {
            CsvColumn& c = columns[i];
            VariableDef def;
            st = vxVarDefInit(*map, &def);
            if (statusIs(st, VX_W_VAR_ABSENT)) { st = VX_OK; continue; }
            if (st) break;
            bool numeric = c.type == kVarNumeric;
            def.name = c.name.data();
            def.nameLength = static_cast<int16_t>(c.name.size());
            def.label = c.label.data();
            def.labelLength = static_cast<int16_t>(c.label.size());
            const CsvColumnFormat format = csvColumnFormat(numeric, c.length);
            def.formatName = format.padded;
            def.formatNameLength = 8;
            def.informatName = def.formatName;
            def.informatNameLength = 8;
            def.type = static_cast<uint8_t>(c.type);
            def.length = c.length;
            def.formatWidth = format.formatWidth;
            def.informatWidth = format.informatWidth;
            c.offset = offset;
            st = vxRecordMapAddVar(*map, &def, offset, 0, c.length, nullptr);
            offset += c.length;
        }
        if (!statusFailed(st)) st = vxRecordMapComplete(*map);
        if (statusFailed(st)) {
            if (*map) vxRecordMapFree(*map);
            *map = nullptr;
            vxDataSetClose(*ds, 0);
            *ds = nullptr;
            return st;
        }
        *recordLength = offset;
        return VX_OK;
    }

    static void noteNotNumber(CsvColumn& c, int64_t row, const std::string& text) {
        if (c.notNumbers++ > 0) return;
        c.firstNotNumberRow = row;
        // A bounded sample: the warning names the value, it need not hold all of it.
        c.firstNotNumber.assign(text, 0, std::min<size_t>(text.size(), 64));
    }

    // One warning per numeric column that held text, once the whole text is loaded; true when
    // there was one.
    bool warnNotNumbers() const {
        bool any = false;
        for (size_t i = 0; i < columns.size(); ++i) {
            const CsvColumn& c = columns[i];
            if (c.notNumbers == 0) continue;
            any = true;
            vxMessageIssue(PUB_W_CSV_NOT_NUMBER,
                           {insText(c.name.data(), static_cast<int64_t>(c.name.size())), insInt(static_cast<int64_t>(i + 1)),
                            insInt(c.notNumbers), insInt(c.firstNotNumberRow),
                            insText(c.firstNotNumber.data(), static_cast<int64_t>(c.firstNotNumber.size()))});
        }
        return any;
    }

    void resetRecord(std::vector<uint8_t>& record) {
        std::memset(record.data(), ' ', record.size());
        double missing = missingDot();
        for (const CsvColumn& c : columns)
            if (c.type == kVarNumeric) vxNumericFieldStore(missing, record.data() + c.offset, c.length);
    }

    // Rows from `first` (already read) on; sets restart when a column must widen.
    StatusCode loadRows(CsvSource& src, std::string& row, bool haveRow) {
        DataSetHandle* ds = nullptr;
        RecordMap* map = nullptr;
        int32_t recordLength = 0;
        if (StatusCode st = createDataSet(&ds, &map, &recordLength)) return st;
        std::vector<uint8_t> record(recordLength > 0 ? recordLength : 1);
        std::vector<std::string> fields;
        StatusCode status = VX_OK;
        int64_t dataRow = 0;
        for (CsvColumn& c : columns) c.notNumbers = 0;
        while (haveRow) {
            if (!row.empty()) {
                ++dataRow;
                size_t count = 0;
                if ((status = splitRow(row, separator, fields, count))) break;
                resetRecord(record);
                // Fields past the last column are dropped.
                size_t used = count < columns.size() ? count : columns.size();
                for (size_t i = 0; i < used; ++i) {
                    CsvColumn& c = columns[i];
                    const std::string& f = fields[i];
                    if (c.type == kVarNumeric) {
                        double v = missingDot();
                        if (!readsAsNumber(f, &v)) {
                            // Missing values keep their reading; text that is not a number is
                            // missing, and counted for the warning at the end.
                            NumberConversion conv{};
                            conv.width = numberWidth(f);
                            conv.text = f.data();
                            conv.length = static_cast<int32_t>(f.size());
                            conv.target = &v;
                            if (f.empty() || vxNumberRead(&conv) != VX_OK) {
                                v = missingDot();
                                if (pubTrimmedLength(f.data(), static_cast<int64_t>(f.size())) > 0)
                                    noteNotNumber(c, dataRow, f);
                            }
                        }
                        vxNumericFieldStore(v, record.data() + c.offset, c.length);
                    } else {
                        int32_t n = static_cast<int32_t>(pubTrimmedLength(f.data(), static_cast<int64_t>(f.size())));
                        int32_t copy = n;
                        if (n > c.length) {
                            // The record still has the old width: copy at most that much.
                            copy = c.length;
                            if (flags & kCsvLoadNoTruncation) {
                                c.length = n;
                                restart = true;
                            } else {
                                cut = true;
                            }
                        }
                        std::memcpy(record.data() + c.offset, f.data(), static_cast<size_t>(copy));
                    }
                }
                if (restart) {
                    // Widen later columns of this row too before starting again.
                    for (size_t i = used; i-- > 0;) {
                        CsvColumn& c = columns[i];
                        if (c.type != kVarNumeric) {
                            int32_t n = static_cast<int32_t>(pubTrimmedLength(fields[i].data(), static_cast<int64_t>(fields[i].size())));
                            if (n > c.length) c.length = n;
                        }
                    }
                    break;
                }
                if (map->flags & kRecordMapHasTransfer && map->transfer) {
                    map->record = record.data();
                    status = map->transfer(map);
                } else {
                    status = vxRecordMapPut(map, record.data());
                }
                if (!status) status = vxDataSetAppendObs(ds);
                if (status) break;
            }
            StatusCode st = src.nextRow(row);
            if (statusIs(st, VX_S_END_OF_DATA)) break;
            if (st) { status = st; break; }
        }
        vxRecordMapFree(map);
        StatusCode closed = vxDataSetClose(ds, 0);
        return status ? status : closed;
    }

    StatusCode skipHeaders(CsvSource& src, std::string& row) {
        int skip = ((flags & kCsvLoadNoNames) ? 0 : 1) + ((flags & kCsvLoadNoLabels) ? 0 : 1);
        for (int i = 0; i < skip; ++i)
            if (StatusCode st = src.nextRow(row)) return st;
        return VX_OK;
    }

    StatusCode run() {
        const int32_t session = qelSessionEncoding();
        const int32_t input = pubCsvFileEncoding((flags & kCsvLoadUtf8) != 0);
        CsvSource src(context, read, input, session, separator);
        std::string row;
        std::vector<std::string> fields;
        size_t count = 0;
        StatusCode st = src.nextRow(row);
        if (st) return st;   // empty text: the read's end status
        if ((st = splitRow(row, separator, fields, count))) return st;
        columns.resize(count);
        for (size_t i = 0; i < count; ++i) {
            if (flags & kCsvLoadNoNames) {
                char field[8];
                int32_t length = 0, start = 0;
                pubFormatIntField(static_cast<int32_t>(i), field, 8);
                pubJustify(field, 8, 0, &length, &start);
                columns[i].name = "var" + std::string(field + start, static_cast<size_t>(length));
            } else {
                columns[i].name.assign(fields[i], 0, pubTrimmedLength(fields[i].data(), static_cast<int64_t>(fields[i].size())));
            }
        }
        bool haveRow = true;
        if (!(flags & kCsvLoadNoNames)) {
            st = src.nextRow(row);
            haveRow = st == VX_OK;
            if (st && !statusIs(st, VX_S_END_OF_DATA)) return st;
        }
        if (haveRow && !(flags & kCsvLoadNoLabels)) {
            size_t n = 0;
            if ((st = splitRow(row, separator, fields, n))) return st;
            for (size_t i = 0; i < count && i < n; ++i)
                columns[i].label.assign(fields[i], 0, pubTrimmedLength(fields[i].data(), static_cast<int64_t>(fields[i].size())));
            st = src.nextRow(row);
            haveRow = st == VX_OK;
            if (st && !statusIs(st, VX_S_END_OF_DATA)) return st;
        }
        // Skip blank lines before the first data row.
        while (haveRow && row.empty()) {
            st = src.nextRow(row);
            haveRow = st == VX_OK;
            if (st && !statusIs(st, VX_S_END_OF_DATA)) return st;
        }
        if (haveRow) {
            size_t n = 0;
            if ((st = splitRow(row, separator, fields, n))) return st;
            for (size_t i = 0; i < count; ++i) {
                double v = 0;
                const std::string f = i < n ? fields[i] : std::string();
                if (readsAsNumber(f, &v)) {
                    columns[i].type = kVarNumeric;
                    columns[i].length = 8;
                } else {
                    columns[i].type = kVarCharacter;
                    int32_t len = static_cast<int32_t>(f.size());
                    columns[i].length = len > 0 ? len : 1;
                }
            }
        } else {
            // Header rows without data: the variables are made all the same, as character
            // variables of length 1, so the text's columns are not lost.
            for (auto& c : columns) {
                c.type = kVarCharacter;
                c.length = 1;
            }
        }
        for (;;) {
            restart = false;
            st = loadRows(src, row, haveRow);
            if (st || !restart) break;
            close(context);
            if ((st = open(context))) return st;
            src = CsvSource(context, read, input, session, separator);
            if ((st = skipHeaders(src, row))) return st;
            st = src.nextRow(row);
            haveRow = st == VX_OK;
            if (st && !statusIs(st, VX_S_END_OF_DATA)) return st;
            while (haveRow && row.empty()) {
                st = src.nextRow(row);
                haveRow = st == VX_OK;
                if (st && !statusIs(st, VX_S_END_OF_DATA)) return st;
            }
        }
        if (st) return st;
        const bool notNumbers = warnNotNumbers();
        return cut ? PUB_W_CSV_8B9 : notNumbers ? PUB_W_CSV_NOT_NUMBER : VX_OK;
    }
};

}  // namespace

StatusCode pkgLoadCsvDataSet(HostSession* session, const char* library, const DataSetMemberName* member,
                                const char* options, uint8_t separator, uint32_t flags, void* context,
                                CsvLoadOpenFn open, CsvLoadReadFn read, CsvLoadCloseFn close,
                                HostAllocator* allocator) {
    if (!open || !read || !close) return VX_E_BAD_ARGUMENT;
    StatusCode st = open(context);
    if (st) {
        close(context);
        return st;
    }
    if (!library || !member || !allocator) {
        close(context);
        return VX_E_BAD_ARGUMENT;
    }
    Loader* loader = nullptr;
    // The state record comes from the caller's allocator; its contents manage themselves.
    void* block = nullptr;
    if ((st = pubAllocInto(allocator, &block, sizeof(Loader), kAllocZero))) {
        close(context);
        return st;
    }
    loader = new (block) Loader{session, library, member, options, separator ? static_cast<char>(separator) : ',',
                                flags, context, open, read, close, {}, false, false};
    st = loader->run();
    close(context);
    loader->~Loader();
    pubFreeBlock(allocator, block, sizeof(Loader));
    return st;
}
