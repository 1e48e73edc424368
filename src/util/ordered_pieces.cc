#include "util/ordered_pieces.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace morvex {

void PieceText::Append(std::string_view text) {
    char* at = Room(text.size());
    std::memcpy(at, text.data(), text.size());
    Advance(at + text.size());
}

void PieceText::Grow(size_t bytes) {
    // Doubling keeps the copies linear in the text's length.
    const size_t capacity = std::max({size_t{1} << 16, 2 * capacity_, size_ + bytes});
    std::unique_ptr<char[]> data(new char[capacity]);
    if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
}

namespace {

class OrderedPieces {
  public:
    OrderedPieces(size_t count, int threads, const std::function<void(size_t, PieceText&)>& format)
        : count_(count),
          format_(format),
          window_(static_cast<size_t>(threads) * kPiecesPerWorker),
          slots_(window_) {
        for (int i = 0; i < threads; ++i) {
            try {
                workers_.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                // No thread to spare: the ones started (or the calling thread alone) do it all.
                break;
            }
        }
    }

    ~OrderedPieces() { Stop(); }
    OrderedPieces(const OrderedPieces&) = delete;
    OrderedPieces& operator=(const OrderedPieces&) = delete;

    void WriteAll(const std::function<void(const PieceText&)>& write) {
        for (size_t i = 0; i < count_; ++i) {
            Slot& slot = slots_[i % window_];
            PieceText text;
            std::exception_ptr error;
            {
                std::unique_lock lock(mutex_);
                if (workers_.empty() && next_ == i) {
                    // No worker has it (none could be started): format it here.
                    ++next_;
                    text = TakeSpare();
                    lock.unlock();
                    format_(i, text);
                } else {
                    finished_.wait(lock, [&] { return slot.done; });
                    text = std::move(slot.text);
                    error = slot.error;
                    slot.done = false;
                }
            }
            if (error) std::rethrow_exception(error);
            write(text);
            text.Clear();
            bool wake = false;
            {
                const std::lock_guard lock(mutex_);
                spare_.push_back(std::move(text));
                written_ = i + 1;
                wake = waiting_ > 0;
            }
            // A wake-up is a system call and a trip through the scheduler: only when a worker
            // waits for the window to move.
            if (wake) window_moved_.notify_all();
        }
    }

  private:
    struct Slot {
        bool done = false;
        PieceText text;
        std::exception_ptr error;
    };

    PieceText TakeSpare() {
        if (spare_.empty()) return {};
        PieceText text = std::move(spare_.back());
        spare_.pop_back();
        return text;
    }

    void Work() {
        for (;;) {
            size_t i;
            PieceText text;
            {
                std::unique_lock lock(mutex_);
                ++waiting_;
                window_moved_.wait(
                    lock, [&] { return stop_ || next_ >= count_ || next_ < written_ + window_; });
                --waiting_;
                if (stop_ || next_ >= count_) return;
                i = next_++;
                text = TakeSpare();
            }
            std::exception_ptr error;
            try {
                format_(i, text);
            } catch (...) {
                error = std::current_exception();
            }
            bool head = false;
            {
                const std::lock_guard lock(mutex_);
                Slot& slot = slots_[i % window_];
                slot.text = std::move(text);
                slot.error = error;
                slot.done = true;
                // The writer waits only for the piece after the last one written.
                head = i == written_;
            }
            if (head) finished_.notify_one();
        }
    }

    void Stop() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        window_moved_.notify_all();
        workers_.clear();  // joins
    }

    const size_t count_;
    const std::function<void(size_t, PieceText&)>& format_;
    const size_t window_;

    std::mutex mutex_;
    std::condition_variable window_moved_;  // written_ rose, or stop_ was set
    std::condition_variable finished_;      // a slot is done
    std::vector<Slot> slots_;               // piece i in slots_[i % window_]
    std::vector<PieceText> spare_;          // written buffers, for reuse
    size_t next_ = 0;                       // the next piece to format
    size_t written_ = 0;                    // pieces written
    int waiting_ = 0;                       // workers waiting for the window to move
    bool stop_ = false;
    std::vector<std::jthread> workers_;
};

}  // namespace

void FormatPiecesInOrder(size_t count, int threads,
                         const std::function<void(size_t, PieceText&)>& format,
                         const std::function<void(const PieceText&)>& write) {
    if (threads <= 1 || count < 2) {
        PieceText text;
        for (size_t i = 0; i < count; ++i) {
            text.Clear();
            format(i, text);
            write(text);
        }
        return;
    }
    OrderedPieces(count, threads, format).WriteAll(write);
}

}  // namespace morvex
