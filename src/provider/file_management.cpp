// file_management.cpp -- the per-file locks that SIGN and VERIFY commands take, process-wide.
#include "provider/file_management.h"

#include <atomic>
#include <cassert>
#include <utility>

namespace cvdk {
namespace {

// A namespace-scope object, so it exists from the moment the module is loaded (a command may
// come before CV_Initialize) and is released with the module.
FileManagement fileManagement;

std::atomic<int> gLockDeadlineMilliseconds{static_cast<int>(kLockDeadline.count())};

}  // namespace

void SetLockDeadline(std::chrono::milliseconds deadline) {
    assert(deadline.count() > 0);
    gLockDeadlineMilliseconds.store(static_cast<int>(deadline.count()), std::memory_order_relaxed);
}

std::chrono::milliseconds LockDeadline() {
    return std::chrono::milliseconds(gLockDeadlineMilliseconds.load(std::memory_order_relaxed));
}

Clock::duration FileMutex::OthersWaitedBy(Clock::time_point now) const {
    return holderWaits_ ? othersWaited_ + (now - holderWaitsSince_) : othersWaited_;
}

Clock::duration FileMutex::OthersWaited() {
    std::lock_guard<Mutex> guard(guard_);
    return OthersWaitedBy(Clock::now());
}

Clock::duration FileMutex::HolderRemaining() {
    std::lock_guard<Mutex> guard(guard_);
    return holderBudgetEnd_ == Clock::duration::max()
               ? holderBudgetEnd_
               : holderBudgetEnd_ - OthersWaitedBy(Clock::now());
}

bool FileMutex::LockWithin(Clock::duration waitedBefore, Clock::duration budget) {
    std::unique_lock<Mutex> guard(guard_);
    while (held_) {
        const Clock::duration left = budget - (OthersWaitedBy(Clock::now()) - waitedBefore);
        if (left <= Clock::duration::zero()) {
            return false;
        }
        // The budget shrinks no faster than the clock runs, so waking after left is never late;
        // while the holder signs rather than waits, the wake-up finds budget left and waits on.
        released_.wait_for(guard, left);
    }
    held_ = true;
    holderBudgetEnd_ = waitedBefore + budget;
    return true;
}

bool FileMutex::TryLock() {
    std::lock_guard<Mutex> guard(guard_);
    if (held_) {
        return false;
    }
    held_ = true;
    return true;
}

void FileMutex::Unlock() {
    {
        std::lock_guard<Mutex> guard(guard_);
        held_ = false;
        holderBudgetEnd_ = Clock::duration::max();
    }
    // All of them: a woken command whose budget has run out leaves without taking the lock.
    released_.notify_all();
}

void FileMutex::BeginWaitForOthers() {
    std::lock_guard<Mutex> guard(guard_);
    holderWaits_ = true;
    holderWaitsSince_ = Clock::now();
}

void FileMutex::EndWaitForOthers() {
    std::lock_guard<Mutex> guard(guard_);
    othersWaited_ += Clock::now() - holderWaitsSince_;
    holderWaits_ = false;
}

UnknownPtr<FileMutex> FileManagement::Acquire(const std::string& path) {
    std::lock_guard<Mutex> guard(fileMutexesMutex);
    UnknownWeakPtr<FileMutex>& entry = fileMutexes[path];
    if (UnknownPtr<FileMutex> held = entry.lock()) {
        return held;
    }
    UnknownPtr<FileMutex> made = std::make_shared<FileMutex>();
    entry = made;
    return made;
}

void FileManagement::Release(const std::string& path, UnknownPtr<FileMutex>* held) {
    // The count drops under the guard, so an Acquire either sees the entry still held or finds it
    // gone; it never picks up a lock that is being thrown away.
    std::lock_guard<Mutex> guard(fileMutexesMutex);
    held->reset();
    const auto found = fileMutexes.find(path);
    if (found != fileMutexes.end() && found->second.expired()) {
        fileMutexes.erase(found);
    }
}

size_t FileManagement::EntryCount() {
    std::lock_guard<Mutex> guard(fileMutexesMutex);
    return fileMutexes.size();
}

FileManagement& ModuleFileManagement() {
    return fileManagement;
}

FileMutexHold::FileMutexHold(FileManagement& registry, std::string path, Clock::duration budget)
    : registry_(registry),
      path_(std::move(path)),
      fileMutex_(registry_.Acquire(path_)),
      waitedBefore_(fileMutex_->OthersWaited()),
      budget_(budget) {
    held_ = fileMutex_->LockWithin(waitedBefore_, budget_);
}

FileMutexHold::~FileMutexHold() {
    if (held_) {
        fileMutex_->Unlock();
    }
    registry_.Release(path_, &fileMutex_);
}

Clock::duration FileMutexHold::Remaining() {
    return budget_ - (fileMutex_->OthersWaited() - waitedBefore_);
}

ReadResult ReadMessageFileInTurn(const char* path, std::string* text, FileManagement& registry) {
    // Held for the read only: the lookups and checks that follow need no turn.
    const FileMutexHold turn(registry, path, LockDeadline());
    return ReadMessageFile(path, text);
}

}  // namespace cvdk
