// The CSV writer thread of a data set being stored.
#include "host/datasets/csv_row_pipe.h"
#include <algorithm>
#include <cstring>
#include <system_error>

namespace qelhost::data {

CsvRowPipe::CsvRowPipe(std::unique_ptr<CsvText> text, int32_t recordLength)
    : text_(std::move(text)), recordLength_(static_cast<size_t>(std::max(recordLength, 0))) {}

CsvRowPipe::~CsvRowPipe() {
    failed_ = true;   // what is still queued is not formatted for a file that is dropped
    stop();
    file_.abandon();
}

StatusCode CsvRowPipe::open(const std::string& path) {
    path_ = path;
    if (StatusCode st = file_.open(path)) {
        failed_ = true;
        return st;
    }
    text_->appendHeader(file_.text());
    // Records without variables are empty rows: written here, as are all rows when no thread
    // is to be had.
    if (recordLength_ == 0) return VX_OK;
    try {
        worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
    batch_.reserve(kBatchBytes + recordLength_);
    return VX_OK;
}

void CsvRowPipe::add(const uint8_t* record) {
    if (failed()) return;
    if (!worker_.joinable()) {
        text_->appendRow(record, file_.text());
        if (file_.flushIfFull()) failed_ = true;
        return;
    }
    batch_.insert(batch_.end(), record, record + recordLength_);
    if (batch_.size() >= kBatchBytes) send();
}

// The filled batch goes to the writer; an empty one from the spares takes its place.
void CsvRowPipe::send() {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [this] { return queue_.size() < kQueuedBatches; });
    queue_.push_back(std::move(batch_));
    if (!spare_.empty()) {
        batch_ = std::move(spare_.front());
        spare_.pop_front();
    } else {
        batch_ = {};
        batch_.reserve(kBatchBytes + recordLength_);
    }
    batch_.clear();
    ready_.notify_one();
}

void CsvRowPipe::run() {
    for (;;) {
        std::vector<uint8_t> batch;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return !queue_.empty() || done_; });
            if (queue_.empty()) return;
            batch = std::move(queue_.front());
            queue_.pop_front();
            space_.notify_one();
        }
        try {
            for (size_t at = 0; !failed() && at + recordLength_ <= batch.size(); at += recordLength_) {
                text_->appendRow(batch.data() + at, file_.text());
                if (file_.flushIfFull()) failed_ = true;
            }
        } catch (...) {
            failed_ = true;
        }
        std::lock_guard lock(mutex_);
        spare_.push_back(std::move(batch));
    }
}

void CsvRowPipe::stop() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        done_ = true;
        ready_.notify_one();
    }
    worker_.join();
}

StatusCode CsvRowPipe::finish() {
    if (worker_.joinable() && !batch_.empty() && !failed()) send();
    stop();
    if (failed()) {
        file_.abandon();
        return VX_E_IO;
    }
    return file_.commit(path_);
}

}  // namespace qelhost::data
