// CSV captures: the CSV of a data set written row by row while the data set is stored, so
// that a caller that wants both does not read the data set back.
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include "host/core/host.h"
#include "host/datasets/csv_row_pipe.h"
#include "host/datasets/dataset_api.h"
#include "host/datasets/dataset_engine.h"
#include "host/files/file_calls.h"
#include "host/libraries/data_state.h"

namespace qelhost::data {

struct CsvCaptureState {
    enum class Phase { kWaiting, kWriting, kWritten, kKept, kDropped };
    std::string libref;   // upper case
    std::string path;
    uint8_t separator = 0;
    uint32_t flags = 0;
    Phase phase = Phase::kWaiting;
    std::string member;   // upper case, once a data set took the capture
};

class CsvTee {
public:
    explicit CsvTee(std::shared_ptr<CsvCaptureState> s) : state(std::move(s)) {}
    std::shared_ptr<CsvCaptureState> state;
    std::unique_ptr<CsvRowPipe> pipe;
    bool failed = false;
};

namespace {

using Phase = CsvCaptureState::Phase;

std::mutex& captureMutex() {
    static std::mutex m;
    return m;
}

// The captures of the live CsvCapture objects.
std::vector<std::shared_ptr<CsvCaptureState>>& captures() {
    static std::vector<std::shared_ptr<CsvCaptureState>> list;
    return list;
}

// The file is started once the variables are final: at the first row, or at the end of a
// data set without rows. A CSV that could not be written is left to the caller's export,
// which reports it; the failure is not kept as this thread's last file failure.
bool started(DataSetImpl* ds, CsvTee& t) {
    if (!t.pipe && !t.failed) {
        t.pipe = std::make_unique<CsvRowPipe>(std::make_unique<CsvText>(ds->vars, t.state->separator, t.state->flags),
                                              ds->outLength);
        if (t.pipe->open(t.state->path)) {
            t.failed = true;
            fileFailure(0, {}, 0);
        }
    }
    return !t.failed;
}

}  // namespace

void noteCsvCapture(DataSetImpl* ds) {
    if (!ds->writable()) return;
    std::lock_guard g(captureMutex());
    for (auto& s : captures()) {
        if (s->libref != ds->libref) continue;
        if (s->phase == Phase::kWaiting && ds->mode == kDataSetModeCreate && !ds->csvTee) {
            s->phase = Phase::kWriting;
            s->member = ds->member;
            ds->csvTee = new CsvTee(s);
        } else if (s->member == ds->member && s->phase != Phase::kWaiting) {
            s->phase = Phase::kDropped;   // written again: the CSV no longer shows it
        }
    }
}

// Nothing thrown here reaches the data set's writer: the CSV is then only not kept.
void teeCsvRow(DataSetImpl* ds, const uint8_t* record) {
    CsvTee& t = *ds->csvTee;
    try {
        if (started(ds, t)) t.pipe->add(record);
    } catch (...) {
        t.failed = true;
    }
}

void endCsvTee(DataSetImpl* ds, bool stored) {
    std::unique_ptr<CsvTee> t(ds->csvTee);
    ds->csvTee = nullptr;
    if (!t) return;
    std::lock_guard g(captureMutex());
    CsvCaptureState& s = *t->state;
    bool kept = false;
    try {
        kept = stored && s.phase == Phase::kWriting && started(ds, *t) && t->pipe->finish() == VX_OK;
    } catch (...) {
    }
    if (stored && !kept) fileFailure(0, {}, 0);
    t->pipe.reset();   // drops the file unless finished
    if (s.phase == Phase::kWriting) s.phase = kept ? Phase::kWritten : Phase::kDropped;
}

CsvCapture::CsvCapture(std::string_view libref, std::string path, uint8_t separator, uint32_t flags)
    : state_(std::make_shared<CsvCaptureState>()) {
    state_->libref = upper(trimBlanks(libref));
    state_->path = std::move(path);
    state_->separator = separator;
    state_->flags = flags;
    std::lock_guard g(captureMutex());
    captures().push_back(state_);
}

CsvCapture::~CsvCapture() {
    std::lock_guard g(captureMutex());
    auto& list = captures();
    list.erase(std::remove(list.begin(), list.end(), state_), list.end());
    // A data set still being written drops its CSV when it closes.
    if (state_->phase == Phase::kKept) return;
    os::unlink(state_->path.c_str());
    state_->phase = Phase::kDropped;
}

uint8_t CsvCapture::separator() const { return state_->separator; }
uint32_t CsvCapture::flags() const { return state_->flags; }

bool CsvCapture::keep(std::string_view member, const std::string& target) {
    std::lock_guard g(captureMutex());
    if (state_->phase != Phase::kWritten || state_->member != upper(trimBlanks(member))) return false;
    if (os::rename(state_->path.c_str(), target.c_str()) != 0) return false;
    state_->phase = Phase::kKept;
    return true;
}

StatusCode exportCsv(CsvCapture& capture, std::string_view libref, std::string_view member, std::string_view path) {
    std::string target(path);
    return capture.keep(member, target) ? VX_OK
                                        : exportCsv(libref, member, target, capture.separator(), capture.flags());
}

}  // namespace qelhost::data
