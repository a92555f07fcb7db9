// Records turned into a CSV file on a thread of their own, so that the thread storing a data
// set goes on with the next rows while the last ones are formatted and written.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "host/datasets/csv_export.h"

namespace qelhost::data {

class CsvRowPipe {
public:
    // The header is written first; every record is recordLength bytes.
    CsvRowPipe(std::unique_ptr<CsvText> text, int32_t recordLength);
    ~CsvRowPipe();   // drops the file unless finished
    CsvRowPipe(const CsvRowPipe&) = delete;
    CsvRowPipe& operator=(const CsvRowPipe&) = delete;

    StatusCode open(const std::string& path);
    // Copies the record for the writer; waits while too many batches are queued.
    void add(const uint8_t* record);
    // The rest written and the file closed: VX_OK when every row reached it.
    StatusCode finish();
    bool failed() const { return failed_.load(std::memory_order_relaxed); }

private:
    static constexpr size_t kBatchBytes = 256 * 1024;
    static constexpr size_t kQueuedBatches = 4;

    void send();
    void run();
    void stop();

    std::unique_ptr<CsvText> text_;
    const size_t recordLength_;
    std::string path_;
    CsvFileWriter file_;
    std::vector<uint8_t> batch_;
    std::mutex mutex_;
    std::condition_variable ready_, space_;
    std::deque<std::vector<uint8_t>> queue_, spare_;
    bool done_ = false;
    std::atomic<bool> failed_{false};
    std::thread worker_;
};

}  // namespace qelhost::data
