// The CSV text of a data set, one row at a time through the caller's write callback.
#include "common/csv_writer.h"
#include <cstring>
#include "common/host_services.h"
#include "common/module_globals.h"
#include "common/pub_alloc.h"
#include "common/text_helpers.h"

namespace {

// An unformatted number is converted at width 12. With kCsvFullPrecision the width 65 only enters
// the row size estimate, since numberText then sets the length from the digits themselves.
constexpr int32_t kStandardWidth = 12;
constexpr int32_t kFullPrecisionWidth = 65;

// A growable byte buffer from the caller's allocator; every append is bounds-checked.
struct CsvBuffer {
    HostAllocator* allocator = nullptr;
    char* data = nullptr;
    int64_t capacity = 0;
    int64_t used = 0;

    // Must succeed before anything writes past used. A failed growth loses the block and its
    // contents, so callers stop at the first non-zero status.
    StatusCode reserve(int64_t need) {
        if (capacity >= used + need) return VX_OK;
        return pubGrowBuffer(&data, &capacity, used, need, allocator);
    }
    StatusCode append(const char* text, int64_t length) {
        // Growing can move the block, so text must not point into this same buffer.
        if (StatusCode st = reserve(length)) return st;
        // An empty label or field may come with a null pointer, so the copy is skipped for length
        // 0.
        if (length) std::memcpy(data + used, text, static_cast<size_t>(length));
        used += length;
        return VX_OK;
    }
    StatusCode appendByte(char c) { return append(&c, 1); }
    StatusCode appendBlanks(int64_t n) {
        if (n <= 0) return VX_OK;
        if (StatusCode st = reserve(n)) return st;
        std::memset(data + used, ' ', static_cast<size_t>(n));
        used += n;
        return VX_OK;
    }
    void release() {
        // The capacity is handed back as the block's size, so it must match what was last
        // allocated.
        if (data) pubFreeBlock(allocator, data, capacity);
        data = nullptr;
        capacity = used = 0;
    }
};

// Blanks alone do not force quotes unless the blank is the separator.
bool needsQuotes(const char* text, int64_t length, char separator) {
    for (int64_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == separator || c == '"' || c == '\r' || c == '\n') return true;
    }
    return false;
}

// The field as it stands, or quoted with its quotes doubled.
StatusCode appendField(CsvBuffer& row, const char* text, int64_t length, bool quote) {
    if (!quote) return row.append(text, length);
    if (StatusCode st = row.appendByte('"')) return st;
    int64_t start = 0;
    for (int64_t i = 0; i < length; ++i) {
        if (text[i] != '"') continue;
        // The run is copied up to and including its quote, then a second quote follows. For a"b
        // the pieces are a" then " then b, which gives "a""b" with the outer quotes.
        if (StatusCode st = row.append(text + start, i - start + 1)) return st;
        if (StatusCode st = row.appendByte('"')) return st;
        start = i + 1;
    }
    if (StatusCode st = row.append(text + start, length - start)) return st;
    return row.appendByte('"');
}

// Quoting looks at the value without its trailing blanks, unless the separator is a blank.
StatusCode appendPadded(CsvBuffer& row, const char* value, int32_t width, char separator, bool formatted) {
    int64_t trimmed = separator == ' ' ? width : pubTrimmedLength(value, width);
    bool quote = needsQuotes(value, trimmed, separator);
    // The unformatted value keeps its padding inside the quotes, while the formatted one is padded
    // after the closing quote. With width 6, a,b becomes "a,b   " here and "a,b"   below. Without
    // quotes both come out the same, blank-padded to the width.
    if (!formatted) return appendField(row, value, width, quote);
    if (StatusCode st = appendField(row, value, trimmed, quote)) return st;
    return row.appendBlanks(width - trimmed);
}

// The array of these is allocated zero-filled and no constructor runs, so all-zero bytes must keep
// meaning "left out". The number is the variable's 1-based position in the data set, not its
// position in the CSV row.
struct Variable {
    const VariableDescriptor* desc = nullptr;   // null: left out
    int32_t number = 0;
    int32_t width = 0;
    bool formatted = false;
};

// Writes the text into work and reports where it starts and how long it is; only the standard
// conversion can give a start other than 0. The caller must therefore read from work + start. The
// work buffer needs the 512 bytes that describeVariables reserves.
StatusCode numberText(HostSession* session, double value, uint32_t flags, char* work, int32_t* length, int32_t* start) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    *start = 0;
    if (((bits >> 52) & 0x7ff) == 0x7ff) {
        // Missing: the complemented byte at bits 40-47 is the code.
        static const char kCodes[] = " _.ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        uint8_t code = static_cast<uint8_t>(~(bits >> 40));
        // The letters start at index 3 of kCodes, hence the 0x3e: 'A' is 0x41 and gives 3, 'Z' is
        // 0x5a and gives 28. A stored byte of 0xBE complements to 0x41 and is written as ".A". Any
        // other code falls to index 2, a plain ".".
        int index = code == kMissingUnderscore ? 1 : (code >= 'A' && code <= 'Z') ? code - 0x3e : 2;
        work[0] = '.';
        *length = 1;
        if (index != 2) work[(*length)++] = kCodes[index];
        return VX_OK;
    }
    // Negative zero compares equal to 0 too, so it is written without a sign.
    if (value == 0) {
        work[0] = '0';
        *length = 1;
        return VX_OK;
    }
    if (flags & kCsvFullPrecision) {
        int32_t n = 0;
        if (value < 0) work[n++] = '-';
        int32_t digits = 0;
        // The bound holds back 40 bytes of the 400 for the fraction, and what remains covers the
        // 309 integer digits of the largest double.
        if (StatusCode st = vxIntegerPartFormat(value, work + n, 400 - n - 40, &digits)) return st;
        n += digits;
        int32_t fraction = 0;
        // The fraction goes one byte further on, leaving work[n] free for the point. That point is
        // written only when there are fraction digits, so whole numbers have none. For -2.5, with
        // digits "2" and "5", n goes 1, 2 and then 4.
        if (StatusCode st = vxFractionFormat(value, 32, work + n + 1, 40, &fraction)) return st;
        if (fraction > 0) {
            work[n] = '.';
            n += 1 + fraction;
        }
        *length = n;
        return VX_OK;
    }
    if (StatusCode st = vxNumberToText(session, kNumberTextStandard, value, work, kStandardWidth)) return st;
    pubJustify(work, kStandardWidth, 0, length, start);
    return VX_OK;
}

// Converts the row into out (grown as needed) and ends it with CR LF.
StatusCode finishRow(CsvBuffer& row, CsvBuffer& out, int32_t from, int32_t to, const char** text, int64_t* length) {
    // With equal encodings the row buffer itself is handed out. In both cases the returned pointer
    // is good only until that buffer is next changed.
    if (from == to) {
        if (StatusCode st = row.append("\r\n", 2)) return st;
        *text = row.data;
        *length = row.used;
        return VX_OK;
    }
    // Clearing used first makes each reserve below count from the start of the buffer.
    out.used = 0;
    if (StatusCode st = out.reserve(row.used + 2)) return st;
    for (;;) {
        int64_t produced = 0;
        // Two bytes are kept out of the offered room for the line end, which is added after the
        // conversion.
        StatusCode st = vxTranscode(from, to, row.data, row.used, out.data, out.capacity - 2, &produced);
        if (statusIs(st, VX_E_BUFFER_SMALL)) {
            // A row that grows in conversion gets a larger buffer and is converted again.
            int64_t want = produced > out.capacity - 2 ? produced : out.capacity * 2;
            // If no larger size was reported, the wanted size doubles. From capacity 300 that is
            // 600, so 602 bytes are requested and pubGrowBuffer makes the capacity 1158. Each
            // retry therefore has more room than the last.
            if (StatusCode g = out.reserve(want + 2)) return g;
            continue;
        }
        if (st) return st;
        out.used = produced;
        break;
    }
    if (StatusCode st = out.append("\r\n", 2)) return st;
    *text = out.data;
    *length = out.used;
    return VX_OK;
}

// One CSV writing of a data set: the open data set, its written variables and the buffers.
struct CsvRun {
    // The fields from here to allocator are filled by position in pubWriteDataSetCsv, so their
    // order must match that list.
    HostSession* session;
    uint32_t flags;
    char separator;
    int32_t from, to;
    void* context;
    CsvWriteFn write;
    HostAllocator* allocator;
    DataSetHandle* ds = nullptr;
    Variable* vars = nullptr;
    int64_t varsSize = 0;
    int32_t count = 0;
    // These initializers read allocator, so it has to stay declared before them.
    CsvBuffer row{allocator}, out{allocator}, value{allocator}, work{allocator};

    StatusCode open(const char* library, const DataSetMemberName* member, const char* options);
    StatusCode describeVariables();
    StatusCode writeHeaders();
    StatusCode writeObservation();
    StatusCode emitRow();
    ~CsvRun();
};

StatusCode CsvRun::open(const char* library, const DataSetMemberName* member, const char* options) {
    DataSetOpenBlock block = pubCsvDataSetBlock(session, library, member, kDataSetModeRead);
    if (options) {
        // Options change the open block, so they must be applied before the data set is opened.
        StatusCode st = vxDataSetApplyOptions(kOptionsForRead, options, &block, 1);
        if (statusFailed(st)) return st;
    }
    StatusCode st = vxDataSetOpen(&ds, &block);
    if (statusFailed(st)) return st;
    // A data set without variables returns success here with vars null. The loops over variables
    // then do nothing, and each header or observation row is just a line end.
    if ((st = vxDataSetVarCount(ds, &count)) != 0 || count <= 0) return st;
    varsSize = static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(Variable));
    return pubAllocInto(allocator, &vars, varsSize, kAllocZero);
}

// The written variables with their widths, and the buffers sized for a row of them.
StatusCode CsvRun::describeVariables() {
    int64_t sumNames = 0, sumLabels = 0, sumWidths = 0;
    int32_t largest = 1;
    for (int32_t i = 0; i < count; ++i) {
        const VariableDescriptor* d = nullptr;
        StatusCode st = vxVarInfoGet(ds, i + 1, &d);
        if (statusFailed(st)) return st;
        if (statusIs(st, VX_W_VAR_ABSENT) || !d) continue;
        if (d->flags & kVarFlagRaw) {
            // Raw values cannot be transcoded: the variable is left out.
            vxMessageIssue(PUB_W_CSV_RAW_VARIABLE, {insInt(d->nameLength), insText(d->name, d->nameLength)});
            continue;
        }
        // Done only for variables that will be written; any non-zero status, not just a failure,
        // ends the run.
        if ((st = vxDataSetControl(ds, kControlPrepareVars, i + 1, 1))) return st;
        Variable& v = vars[i];
        v.desc = d;
        v.number = i + 1;
        // A format name or a width alone is enough to have the value written through its format.
        v.formatted = d->formatWidth != 0 || d->formatNameLength != 0;
        v.width = d->formatWidth ? d->formatWidth
                  : d->type == kVarNumeric ? ((flags & kCsvFullPrecision) ? kFullPrecisionWidth : kStandardWidth)
                                           : d->length;
        // Catches a negative format width or a zero length, so that the value buffer and the
        // padding get a usable width.
        if (v.formatted && v.width <= 0) v.width = d->type == kVarNumeric ? kStandardWidth : d->length;
        if (v.width > largest) largest = v.width;
        sumNames += d->nameLength;
        sumLabels += d->labelLength;
        sumWidths += v.width;
    }
    int64_t size = sumNames > sumLabels ? sumNames : sumLabels;
    if (sumWidths > size) size = sumWidths;
    // Sized for the longest of the three kinds of row, plus separators and slack for quotes. With
    // 3 variables, names totalling 20, labels 45 and widths 30, it asks for 45 + 3 + 1 + 256 =
    // 305. More quotes than that just make the row grow.
    StatusCode st = row.reserve(size + count + 1 + 256);
    // The value getters fill this buffer directly, without the bounds check of append, so it must
    // hold the widest variable.
    if (!st) st = value.reserve(largest);
    if (!st) st = work.reserve(512);
    return st;
}

StatusCode CsvRun::emitRow() {
    const char* text = nullptr;
    int64_t length = 0;
    if (StatusCode st = finishRow(row, out, from, to, &text, &length)) return st;
    // The text lies in a buffer that the next row overwrites, so the callback must use or copy it
    // before returning. A non-zero status from it stops the whole writing.
    return write(text, static_cast<int32_t>(length), context);
}

// Header rows: names, then labels.
StatusCode CsvRun::writeHeaders() {
    StatusCode status = 0;
    for (int pass = 0; pass < 2 && !status; ++pass) {
        if (flags & (pass == 0 ? kCsvNoNames : kCsvNoLabelsRow)) continue;
        row.used = 0;
        // Separators depend on the first written variable, not on i == 0, because leading
        // variables may be left out.
        bool first = true;
        for (int32_t i = 0; i < count && !status; ++i) {
            const VariableDescriptor* d = vars[i].desc;
            if (!d) continue;
            if (!first) status = row.appendByte(separator);
            first = false;
            const char* t = pass == 0 ? d->name : d->label;
            int64_t n = pass == 0 ? d->nameLength : d->labelLength;
            // A variable without a label still gives an empty field, which keeps the columns
            // aligned.
            if (!status) status = appendField(row, t, n, needsQuotes(t, n, separator));
        }
        if (!status) status = emitRow();
    }
    return status;
}

// The row of the observation just read.
StatusCode CsvRun::writeObservation() {
    StatusCode status = 0;
    row.used = 0;
    bool first = true;
    for (int32_t i = 0; i < count && !status; ++i) {
        const Variable& v = vars[i];
        if (!v.desc) continue;
        if (!first) status = row.appendByte(separator);
        first = false;
        if (status) break;
        if (v.formatted) {
            // One value buffer serves all variables, so each value is copied into the row before
            // the next is fetched.
            if (!(status = vxDataSetGetFormatted(ds, v.number, v.width, value.data)))
                status = appendPadded(row, value.data, v.width, separator, true);
        } else if (v.desc->type == kVarNumeric) {
            double x = 0;
            int32_t length = 0, start = 0;
            // Unformatted numbers are not padded. They can still need quotes: with '.' as
            // separator, 2.5 is written as "2.5" in quotes.
            if (!(status = vxDataSetGetNum(ds, v.number, &x)) &&
                !(status = numberText(session, x, flags, work.data, &length, &start)))
                status = appendField(row, work.data + start, length, needsQuotes(work.data + start, length, separator));
        } else {
            if (!(status = vxDataSetGetChar(ds, v.number, v.width, value.data)))
                status = appendPadded(row, value.data, v.width, separator, false);
        }
    }
    return status ? status : emitRow();
}

// Also runs after a failed or partial open, hence the null checks. As the run is local to
// pubWriteDataSetCsv, the data set is closed only after the end callback.
CsvRun::~CsvRun() {
    if (ds) vxDataSetClose(ds, 0);
    if (vars) pubFreeBlock(allocator, vars, varsSize);
    row.release();
    out.release();
    value.release();
    work.release();
}

}  // namespace

DataSetOpenBlock pubCsvDataSetBlock(HostSession* session, const char* library, const DataSetMemberName* member,
                                    int32_t mode) {
    DataSetOpenBlock block{};
    // Exactly 8 and 32 bytes are read, so both names must be blank-padded to full size; a shorter
    // NUL-terminated string would be read past its end.
    std::memcpy(block.library, library, 8);
    block.nameLength = member->length;
    std::memcpy(block.name, member->name, 32);
    block.mode = mode;
    block.observationLimit = -1;
    block.one = 1;
    block.session = session;
    return block;
}

bool pubCsvWritesUtf8(uint32_t flags) { return (flags & kCsvUtf8Output) != 0 || qelSessionEncoding() == kEncodingUtf8; }

int32_t pubCsvFileEncoding(bool utf8) {
    if (utf8) return kEncodingUtf8;
    HostControlBlock* control = qelControl();
    const EncodingProperties* props =
        control && control->processContext ? control->processContext->encodingProperties : nullptr;
    // A missing control block, process context or property record counts as kind 0 and gives
    // Latin-1, as does a kind outside 1 to 4.
    switch (props ? props->multiByte : 0) {
        case 1: return 138;
        case 2: return 140;
        case 3: return 125;
        case 4: return 118;
        default: return kEncodingLatin1;
    }
}

StatusCode pubGrowBuffer(char** buffer, int64_t* capacity, int64_t used, int64_t need, HostAllocator* allocator) {
    if (*capacity >= used + need) return VX_OK;
    // As used never exceeds the capacity, adding need to the capacity is enough. With capacity
    // 269, used 200 and need 100, the new capacity is 625.
    int64_t newCapacity = *capacity + need + 256;
    void* grown = vxPoolRealloc(allocator, *buffer, *capacity, newCapacity, 0);
    if (!grown) {
        // The old block is kept by the allocator on failure: free it here so nothing leaks.
        if (*buffer) pubFreeBlock(allocator, *buffer, *capacity);
        *buffer = nullptr;
        *capacity = 0;
        return VX_E_NOMEM;
    }
    *buffer = static_cast<char*>(grown);
    *capacity = newCapacity;
    return VX_OK;
}

// Drives one writing: open, describe the variables, write the headers, then read and write
// observations until the end of the data. The order matters, since describing fills the variable
// table and sizes the buffers that the later steps write into. The first non-zero status from a
// step becomes the result.
StatusCode pubWriteDataSetCsv(HostSession* session, const char* library, const DataSetMemberName* member,
                              const char* options, uint8_t separatorByte, uint32_t flags, void* context,
                              CsvBeginFn begin, CsvWriteFn write, CsvEndFn end, HostAllocator* allocator) {
    // The begin callback runs even before the arguments are checked, and end follows even when
    // begin itself failed. What end returns is ignored.
    StatusCode status = begin ? begin(context) : VX_OK;
    if (!status && (!library || !member || !allocator || !write)) status = VX_E_BAD_ARGUMENT;
    if (status) {
        if (end) end(context);
        return status;
    }
    CsvRun run{session, flags, separatorByte ? static_cast<char>(separatorByte) : ',', qelSessionEncoding(),
               pubCsvFileEncoding(pubCsvWritesUtf8(flags)), context, write, allocator};
    status = run.open(library, member, options);
    if (!status) status = run.describeVariables();
    if (!status) status = run.writeHeaders();
    while (!status) {
        StatusCode st = run.ds->read(run.ds, kReadNext, kReadFlagSequential);
        // A read that returned a status or left its finish pending is completed here, and the
        // status that comes back decides what happens. End of data leaves the loop with success, a
        // failure ends the run, and a mere warning still writes the row.
        if (st || (run.ds->ioFlags & kIoFinishPending)) st = vxDataIoFinish(run.ds, st);
        if (statusIs(st, VX_S_END_OF_DATA)) break;
        if (statusFailed(st)) status = st;
        else status = run.writeObservation();
    }
    if (end) end(context);
    return status;
}
