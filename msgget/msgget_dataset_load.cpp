// The load of a data set from its section messages: the descriptor creates the data set, the
// variables define its record, the observations are appended, then its indexes and integrity
// constraints are made. Sections run over as many messages as the writer used (a record never
// spans two); every count is read against the messages that follow, and a load that fails or
// ends before the announced sections are complete discards the data set it created.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "common/hold_guard.h"
#include "common/host_services.h"
#include "common/module_globals.h"
#include "msgformat/dataset_sections.h"
#include "msgformat/body_converter.h"
#include "msgget/msgget_dataset.h"
#include "msgget/msgget_records.h"
#include "common/status.h"
#include "pkgio/dataset_image_reader.h"

namespace {

// Rows that take no message bytes are bounded only by the announced count, so this caps the append
// loop at 1,048,576 rows.
constexpr int64_t kMaxEmptyRows = 1 << 20;                  // rows of a data set without variables
// 67,108,864 bytes. The variable lengths come from the messages, so their sum is held against this
// before the record buffer is allocated.
constexpr int64_t kMaxRecordBytes = int64_t{1} << 26;      // one observation record

// The sections in the order they must arrive. Indexes and Constraints are passed over when the
// head's flags do not announce them.
enum class State { Head, Variables, Observations, Indexes, Constraints, Done };

// One variable as read from its message. The texts are copied because a message body lasts only
// until the next one is fetched, while the variables are defined together after the last has come.
struct OwnedVariable {
    std::string name, format, informat, label;
    uint8_t type, sortPosition;
    int32_t length;
    int16_t fw, fd, iw, id;
    uint32_t flags;
};

// Fills a fixed-width field without a closing NUL: "NO" in a width of 8 becomes "NO" and six
// blanks, and a text longer than the field is cut.
void padded(char* field, size_t width, std::string_view text) {
    std::memset(field, ' ', width);
    text = text.substr(0, std::min(text.size(), width));
    std::memcpy(field, text.data(), text.size());
}

// An 8-byte field of the messages up to its first NUL, blank-padded.
void padded8(char* field, const char* bytes) {
    // Without a NUL among the eight bytes, all eight are text.
    const char* end = static_cast<const char*>(std::memchr(bytes, 0, 8));
    padded(field, 8, std::string_view(bytes, end ? static_cast<size_t>(end - bytes) : 8));
}

// Reads the sections as a state machine: message() converts a body for the current state and hands
// it to that state's method, which stays in the state until its announced count is met and then
// calls enter(). A message therefore belongs to one section only. The object owns ds_ until
// finish() takes it, and map_ until the last observation is appended.
class SectionLoad {
public:
    explicit SectionLoad(const SectionLoadRequest& r) : r_(r), version_(r.entry->version), conv_(r.allocator) {}
    // Reached with ds_ still set whenever the load stopped before finish() took it over, so an
    // early return anywhere needs no cleanup of its own. The record map is freed before its data
    // set is closed.
    ~SectionLoad() {
        HoldGuard hold;
        if (map_) vxRecordMapFree(map_);
        if (ds_) vxDataSetClose(ds_, kDataSetCloseDiscard);
    }
    StatusCode message(std::span<const uint8_t> body) {
        if (state_ == State::Done) return PUB_E_QUEUE_MSG_BAD;   // more messages than sections
        // Takes body by reference and may point it at converted bytes, so the reader has to be
        // built after this call.
        if (StatusCode st = convert(body)) return st;
        qmsg::BodyReader r(body);
        switch (state_) {
        case State::Head: return head(body);
        case State::Variables: return variables(r);
        case State::Observations: return observations(r);
        case State::Indexes: return indexes(r);
        case State::Constraints: return constraints(r);
        case State::Done: break;
        }
        return PUB_E_QUEUE_MSG_BAD;
    }
    // After the last message: the data set is kept only when every section came whole.
    StatusCode finish() {
        if (state_ != State::Done) return PUB_E_QUEUE_MSG_BAD;
        // ds_ is cleared before the close so that the destructor cannot close the handle a second
        // time, even when this close returns an error.
        DataSetHandle* ds = ds_;
        ds_ = nullptr;
        HoldGuard hold;
        return vxDataSetClose(ds, 0);
    }

private:
    // The conversion program depends on the section and on whether this message opens it, because
    // an opening message has its tag in front. It must run before open() sets opened_, and for
    // observations it needs the fields_ that defineVariables() built. The result lies in the
    // member conv_, so it is still there while the section's method reads it.
    StatusCode convert(std::span<const uint8_t>& body) {
        if (!r_.converter) return 0;
        const bool first = !opened_;
        std::vector<uint32_t> program;
        switch (state_) {
        case State::Head: program = qmsg::dataSetHeadProgram(version_); break;
        case State::Variables: program = qmsg::variablesProgram(first, version_); break;
        case State::Observations: program = qmsg::observationsProgram(first, fields_); break;
        case State::Indexes: program = qmsg::indexesProgram(first); break;
        case State::Constraints: program = qmsg::constraintsProgram(first, version_); break;
        case State::Done: return 0;
        }
        return mgConvertBody(r_.converter, program.data(), body, conv_);
    }

    // A section's first message opens with its tag (and for most a count).
    StatusCode open(qmsg::BodyReader& r, int32_t tag, int32_t* count) {
        // A later message of the same section carries no tag or count; *count is then left as it
        // was.
        if (opened_) return 0;
        int32_t t = 0;
        if (!r.i32(t)) return PUB_E_QUEUE_MSG_BAD;
        // A readable but different tag is reported as a version error, a message too short for one
        // as a bad message.
        if (t != tag) return PUB_E_DS_VERSION;
        if (count && (!r.i32(*count) || *count < 0)) return PUB_E_QUEUE_MSG_BAD;
        opened_ = true;
        return 0;
    }
    // Clearing opened_ makes convert() and open() treat the next message as the first of its
    // section.
    void enter(State s) {
        state_ = s;
        opened_ = false;
    }
    void afterObservations() {
        // With no index flag but a constraint flag the load goes straight to Constraints. With
        // neither it is Done, and a further message is refused.
        enter(indexFlag_ > 0 ? State::Indexes : constraintFlag_ > 0 ? State::Constraints : State::Done);
    }

    // Picks the caller's name or, without one, the name in the head, and puts it blank-padded into
    // the open block.
    StatusCode targetName(const qmsg::DataSetHead& h, DataSetOpenBlock& block) {
        std::string_view name = r_.nameLength > 0 && r_.name ? std::string_view(r_.name, static_cast<size_t>(r_.nameLength))
                                                              : h.name;
        if (name.size() > 32) return VX_E_BAD_NAME;
        // With no caller's length the name came from the sender, so it must pass the member name
        // check with exactly 0. An empty one counts as a damaged message, another bad one as an
        // unsafe name.
        if (r_.nameLength <= 0 && vxMemberNameCheck(0, name.data(), static_cast<int32_t>(name.size())) != 0)
            return name.empty() ? PUB_E_QUEUE_MSG_BAD : PUB_E_QUEUE_UNSAFE_NAME;
        block.nameLength = static_cast<uint16_t>(name.size());
        padded(block.name, sizeof block.name, name);
        return 0;
    }

    // Fills the open block from the head message, creates the data set, and keeps what the later
    // sections need.
    StatusCode head(std::span<const uint8_t> body) {
        qmsg::DataSetHead h;
        bool formatOk = true;
        // formatOk tells the two failures apart: cleared, the head's form is not one to be read;
        // still true, the message is damaged.
        if (!qmsg::readDataSetHead(body, version_, h, formatOk)) return formatOk ? PUB_E_QUEUE_MSG_BAD : PUB_E_DS_VERSION;
        DataSetOpenBlock block{};
        // Exactly eight bytes are read, so the caller's libref must be a full blank-padded field;
        // a closing NUL is not looked for.
        std::memcpy(block.library, r_.libref8, 8);
        vxUpperCase(block.library, 8);
        if (StatusCode st = targetName(h, block)) return st;
        block.mode = kDataSetModeCreate;
        block.observationLimit = -1;
        block.one = 1;
        block.createFlags |= h.mode == 'R' ? kDataSetFormR : h.mode == 'E' ? kDataSetFormE : 0;
        if (!h.typeText.empty()) padded(block.typeText, 8, h.typeText);
        bool compressed = false;
        if (!h.compression.empty()) {
            padded(block.compression, 8, h.compression);
            // Compared after padding, so a stored "NO" matches. Another non-empty text means
            // compressed, and an empty one leaves compressed false.
            compressed = std::memcmp(block.compression, "NO      ", 8) != 0;
        }
        block.word = h.word;
        std::memcpy(block.pair1, h.pairs[0], 8);
        std::memcpy(block.pair2, h.pairs[1], 8);
        std::memcpy(block.pair3, h.pairs[2], 8);
        padded8(block.text2, h.headerValue);
        block.labelLength = static_cast<uint16_t>(h.label.size());
        std::memcpy(block.label, h.label.data(), h.label.size());
        block.session = r_.session;
        StatusCode st = pkgCreateDataSet(r_.entry->area.dataSet.options, block, h.pairs, compressed, &ds_);
        if (st) return st;
        if (r_.nameLength <= 0) {
            DataSetMemberName created{};
            // The name is read back from the created data set, so the note and madeName carry it
            // as the data set holds it. If this read fails, only the note and the name are left
            // out; the load goes on.
            if (vxDataSetAttr(ds_, kAttrMemberName, &created) == 0) {
                const std::string_view made(created.name, std::min<size_t>(created.length, 32));
                vxMessageIssue(PUB_N_DATASET_STORED_NAME, {insText(made.data(), static_cast<int64_t>(made.size()))});
                if (r_.madeName) r_.madeName->assign(made);
            }
        }
        // These values steer messages that arrive after this body is gone, which is why sortText_
        // is a copy.
        variableCount_ = h.variables;
        keyCount_ = h.keyCount;
        sortText_.assign(h.sortText);
        sortWord_ = h.sortWord;
        indexFlag_ = h.indexFlag;
        constraintFlag_ = h.constraintFlag;
        enter(State::Variables);
        return 0;
    }

    // Gathers variable records over one or more messages. With five announced and three in the
    // first message it returns 0 and waits; the next message goes on with the fourth.
    StatusCode variables(qmsg::BodyReader& r) {
        int32_t size = 0;
        if (StatusCode st = open(r, qmsg::kTagVariables, &size)) return st;
        while (r.remaining() > 0) {
            qmsg::VariableRecord v;
            // The count is tested before the read, so a record beyond the announced number is
            // refused.
            if (vars_.size() >= static_cast<size_t>(variableCount_) || !qmsg::readVariableRecord(r, version_, v))
                return PUB_E_QUEUE_MSG_BAD;
            vars_.push_back({std::string(v.name), std::string(v.format), std::string(v.informat), std::string(v.label),
                             v.type, v.sortPosition, v.length, v.formatWidth, v.formatDecimals, v.informatWidth,
                             v.informatDecimals, static_cast<uint32_t>(v.flags) & kVarFlagRaw});
        }
        if (vars_.size() < static_cast<size_t>(variableCount_)) return 0;
        return defineVariables();
    }

    // Defines all variables in one call, which yields the record map and the slots, and then
    // derives the two row layouts from the slots.
    StatusCode defineVariables() {
        std::vector<ImageVarDescriptor> descs;
        for (const OwnedVariable& v : vars_)
            descs.push_back({v.name, v.format, v.informat, v.label, v.type, v.sortPosition, v.length, v.fw, v.fd, v.iw,
                             v.id, v.flags});
        StatusCode st = pkgDefineVariables(qelSessionEncoding(), ds_, keyCount_, sortText_, sortWord_, descs, &map_,
                                              slots_);
        if (st) return st;
        int64_t record = 0;
        for (const ImageVarSlot& s : slots_) {
            fields_.push_back({s.type == kVarNumeric, s.length, (s.flags & kVarFlagRaw) != 0});
            // A numeric takes 8 bytes in a message but only its own length in the record. A
            // numeric of length 3 and a character variable of length 10 give rowBytes_ 18 and a
            // record of 13.
            rowBytes_ += s.type == kVarNumeric ? 8 : s.length;
            record += s.length;
        }
        if (record > kMaxRecordBytes) return PUB_E_QUEUE_MSG_BAD;
        // At least one byte, so a data set without variables still has a buffer to pass to the
        // append.
        record_.assign(static_cast<size_t>(std::max<int64_t>(record, 1)), ' ');
        enter(State::Observations);
        return 0;
    }

    StatusCode observations(qmsg::BodyReader& r) {
        if (StatusCode st = open(r, qmsg::kTagObservations, nullptr)) return st;
        if (rowBytes_ == 0) {
            // Rows without variables take no bytes: the count alone tells them.
            if (r.remaining() > 0 || r_.observations > kMaxEmptyRows) return PUB_E_QUEUE_MSG_BAD;
            for (; rows_ < r_.observations; ++rows_)
                if (StatusCode st = pkgAppendObservation(ds_, map_, record_.data())) return st;
        }
        while (r.remaining() > 0) {
            // Checking for a whole row first is why the field reads below go untested. With
            // 18-byte rows, 40 remaining bytes give two rows and then fail on the last 4.
            if (rows_ >= r_.observations || static_cast<int64_t>(r.remaining()) < rowBytes_) return PUB_E_QUEUE_MSG_BAD;
            for (const ImageVarSlot& s : slots_) {
                char* field = record_.data() + s.offset;
                if (s.type == kVarNumeric) {
                    double d = 0;
                    r.f64(d);
                    // The 8-byte double from the message is stored in the variable's own length.
                    if (StatusCode st = vxNumericFieldStore(d, field, s.length)) return st;
                } else {
                    r.bytes(field, static_cast<size_t>(s.length));
                }
            }
            if (StatusCode st = pkgAppendObservation(ds_, map_, record_.data())) return st;
            ++rows_;
        }
        // With no observations announced, the opening message alone completes the section.
        if (rows_ < r_.observations) return 0;
        // Only the appends need the map. It is set to null so that the destructor does not free it
        // again.
        vxRecordMapFree(map_);
        map_ = nullptr;
        afterObservations();
        return 0;
    }

    StatusCode indexes(qmsg::BodyReader& r) {
        // expected_ is filled only by the section's first message, so it and done_ are members
        // that last across the messages that follow.
        if (StatusCode st = open(r, qmsg::kTagIndexes, &expected_)) return st;
        while (r.remaining() > 0) {
            qmsg::IndexRecord x;
            if (done_ >= expected_ || !qmsg::readIndexRecord(r, x)) return PUB_E_QUEUE_MSG_BAD;
            std::vector<std::string> names(x.variables.begin(), x.variables.end());
            if (StatusCode st = pkgCreateIndex(ds_, x.name, x.word, x.flags, names)) return st;
            ++done_;
        }
        if (done_ < expected_) return 0;
        // The constraints count with the same member and must start from zero.
        done_ = 0;
        enter(constraintFlag_ > 0 ? State::Constraints : State::Done);
        return 0;
    }

    StatusCode constraints(qmsg::BodyReader& r) {
        if (StatusCode st = open(r, qmsg::kTagConstraints, &expected_)) return st;
        while (r.remaining() > 0) {
            qmsg::ConstraintRecord c;
            if (done_ >= expected_ || !qmsg::readConstraintRecord(r, version_, c)) return PUB_E_QUEUE_MSG_BAD;
            ++done_;
            if (StatusCode st = keep(c)) return st;
        }
        if (done_ < expected_) return 0;
        // Every record is read before the first request, so a short section makes none.
        int64_t lockedAt = -1;
        // The first pass starts at 0. If it reports a locked request at position 2, the second is
        // started at 2 with the last flag true, and its status replaces the first one's.
        StatusCode st = pkgApplyConstraints(ds_, constraints_, 0, false, &lockedAt);
        if (lockedAt >= 0)   // no package close to wait for: the locked request is said and the pass goes on
            st = pkgApplyConstraints(ds_, constraints_, static_cast<size_t>(lockedAt), true, &lockedAt);
        if (st) return st;
        enter(State::Done);
        return 0;
    }

    // Copies one record into constraints_, since its message is gone when the requests are made,
    // and turns variable names into numbers of the new data set.
    StatusCode keep(const qmsg::ConstraintRecord& c) {
        // The writer sends only these kinds, and the section's count counts only them.
        if (c.kind != 1 && c.kind != 2 && c.kind != 4 && c.kind != 8 && c.kind != 16) return PUB_E_QUEUE_MSG_BAD;
        ParsedConstraint pc;
        pc.kind = c.kind;
        pc.name.assign(c.name);
        pc.rule1 = c.rule1;
        pc.rule2 = c.rule2;
        if (c.kind == 16) {
            pc.refName.assign(c.refName);
            padded8(pc.refLibrary, c.refLibrary);
            pc.refMember.assign(c.refMember);
            pc.refFlags = c.refFlags;
        }
        for (std::string_view n : c.variables) {
            int32_t number = 0;
            // An unknown variable does not end the load here; it marks the constraint incomplete,
            // and a number is still pushed so that the list keeps one entry per name.
            if (vxDataSetFindVar(ds_, n.data(), static_cast<int32_t>(n.size()), &number, 0) != 0 || number <= 0)
                pc.complete = false;
            pc.variables.push_back(number);
        }
        if (c.kind == 2) pc.expression.assign(c.expression.begin(), c.expression.end());
        pc.message.assign(c.message);
        constraints_.push_back(std::move(pc));
        return 0;
    }

    // Held by reference, so the request must outlive the load.
    const SectionLoadRequest& r_;
    const int32_t version_;
    ConvBuffer conv_;
    State state_ = State::Head;
    bool opened_ = false;
    DataSetHandle* ds_ = nullptr;
    RecordMap* map_ = nullptr;
    int32_t variableCount_ = 0, keyCount_ = 0, indexFlag_ = 0, constraintFlag_ = 0;
    std::string sortText_;
    int16_t sortWord_ = 0;
    std::vector<OwnedVariable> vars_;
    std::vector<ImageVarSlot> slots_;
    std::vector<qmsg::ObservationField> fields_;
    std::vector<char> record_;
    // Bytes of one row as it lies in a message, not the length of record_.
    int64_t rowBytes_ = 0;
    int64_t rows_ = 0;
    int32_t expected_ = 0, done_ = 0;
    std::vector<ParsedConstraint> constraints_;
};

}  // namespace

// Fetches one body at a time in ascending sequence, and each is used up before the next is asked
// for, because a body is valid only until then. A return ahead of finish() destroys the load
// object and with it the unfinished data set.
StatusCode mgLoadDataSetSections(const SectionLoadRequest& request, SectionBodyFn next, void* source) {
    if (!request.entry || !request.libref8 || !next) return VX_E_NULL_OBJECT;
    if (request.messages < 1) return 0;
    SectionLoad load(request);
    for (int32_t s = 1; s <= request.messages; ++s) {
        std::span<const uint8_t> body;
        if (StatusCode st = next(source, s, body)) return st;
        if (StatusCode st = load.message(body)) return st;
    }
    return load.finish();
}
