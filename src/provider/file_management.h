// file_management.h -- the per-file locks that SIGN and VERIFY commands take, process-wide.
#pragma once

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "provider/message_file.h"

namespace cvdk {

using Mutex = std::mutex;
using Clock = std::chrono::steady_clock;

// How long a SIGN waits for another process to let go of its message before it refuses. Another
// SIGN holds a file for milliseconds (a large message on a slow disk for a second or so), so a
// lock held longer is kept by something that may never let go; the host's thread is not held
// much longer than a VERIFY's DNS lookup may hold it (2 s for each of 2 tries per server).
constexpr std::chrono::milliseconds kLockDeadline{5000};

// The deadline that SIGNs take from now on, for the whole process: kLockDeadline unless a test
// sets a shorter one, so that it need not wait seconds for each refusal. deadline must be above
// 0. Any thread may set or read it at any time; a SIGN reads it once, as it starts.
void SetLockDeadline(std::chrono::milliseconds deadline);
std::chrono::milliseconds LockDeadline();

// The registry's reference-counting pointers: a command holds its file's lock through an
// UnknownPtr; the registry itself keeps only an UnknownWeakPtr, so a lock that no command holds
// is gone, and the registry never grows beyond the files being signed at this moment.
template <typename T>
using UnknownPtr = std::shared_ptr<T>;
template <typename T>
using UnknownWeakPtr = std::weak_ptr<T>;

// The lock of one message file, shared by all commands of this process that name it. Besides
// whether a command holds it, it keeps how long its holders have waited, in all, for other
// processes to let go of the file: a command queued here is charged that time, while the time
// the holders ahead of it spend signing is not charged, however many of them there are.
class FileMutex {
public:
    // The holders' waits for other processes so far, the one going on now included.
    Clock::duration OthersWaited();

    // What is left of the budget of the FileMutexHold that holds the lock now: how much longer
    // it may wait for other processes. Clock::duration::max() while no FileMutexHold holds it.
    Clock::duration HolderRemaining();

    // Takes the lock, waiting while it is held, unless the holders' waits for other processes
    // grow past waitedBefore (an OthersWaited() reading) plus budget first: then false.
    bool LockWithin(Clock::duration waitedBefore, Clock::duration budget);
    // Takes the lock only when nobody holds it.
    bool TryLock();
    void Unlock();

    // The holder's wait for other processes begins and ends.
    void BeginWaitForOthers();
    void EndWaitForOthers();

private:
    Clock::duration OthersWaitedBy(Clock::time_point now) const;

    Mutex guard_;
    std::condition_variable released_;
    bool held_ = false;
    bool holderWaits_ = false;
    Clock::time_point holderWaitsSince_{};
    Clock::duration othersWaited_{};
    // The OthersWaited() at which the holder's budget is used up.
    Clock::duration holderBudgetEnd_ = Clock::duration::max();
};

// Hands out one FileMutex per path to whoever asks while any command holds it.
class FileManagement {
public:
    FileManagement() = default;
    FileManagement(const FileManagement&) = delete;
    FileManagement& operator=(const FileManagement&) = delete;

    // The FileMutex for path: the one some command holds now, or a new one.
    UnknownPtr<FileMutex> Acquire(const std::string& path);

    // Gives back a command's hold (*held is reset); the entry goes when no command holds it.
    void Release(const std::string& path, UnknownPtr<FileMutex>* held);

    // How many paths have an entry: those some command holds.
    size_t EntryCount();

private:
    Mutex fileMutexesMutex;
    std::unordered_map<std::string, UnknownWeakPtr<FileMutex>> fileMutexes;
};

// The module's registry: made when the module is loaded, released when it is unloaded.
FileManagement& ModuleFileManagement();

// Holds the FileMutex of path locked for the life of the object: while it lives, no other
// command of this process that names the same path gets past its own FileMutexHold. A command
// may wait for other processes (the lock they see) for budget in all, counted from its arrival
// here: the waits of the holders ahead of it in this process count, their signing does not. So
// when another process keeps the file, all the commands queued here give up within about one
// budget of their arrival, not one budget after another.
class FileMutexHold {
public:
    // Waits for the FileMutex; held() says whether it was taken before the budget ran out.
    FileMutexHold(FileManagement& registry, std::string path, Clock::duration budget);
    FileMutexHold(const FileMutexHold&) = delete;
    FileMutexHold& operator=(const FileMutexHold&) = delete;
    ~FileMutexHold();

    bool held() const { return held_; }

    // What is left of the budget (zero or less when it is used up).
    Clock::duration Remaining();

    // Runs wait(Remaining()), the holder's wait for other processes to let go of the file, and
    // returns what it returns; every command queued behind this one is charged the time it takes.
    template <typename Wait>
    auto WaitForOthers(Wait&& wait) {
        assert(held_);
        fileMutex_->BeginWaitForOthers();
        const auto outcome = wait(Remaining());
        fileMutex_->EndWaitForOthers();
        return outcome;
    }

private:
    FileManagement& registry_;
    std::string path_;
    UnknownPtr<FileMutex> fileMutex_;
    Clock::duration waitedBefore_{};  // the FileMutex's OthersWaited() as this command came
    Clock::duration budget_{};
    bool held_ = false;
};

// Runs wait(left) as a wait for other processes of the command that holds path's FileMutex, for
// a step of that command which does not see its FileMutexHold (the replacement of its message):
// as FileMutexHold::WaitForOthers, every command queued behind it is charged the time it takes,
// and left is the smaller of most and what is left of the holder's budget (most when no
// FileMutexHold holds the lock). Only the holder's own thread calls it, while it holds the lock.
template <typename Wait>
auto WaitForOthersAsHolder(FileManagement& registry, const std::string& path, Clock::duration most,
                           Wait&& wait) {
    UnknownPtr<FileMutex> fileMutex = registry.Acquire(path);
    const Clock::duration left = std::min(most, fileMutex->HolderRemaining());
    fileMutex->BeginWaitForOthers();
    const auto outcome = wait(left);
    fileMutex->EndWaitForOthers();
    registry.Release(path, &fileMutex);
    return outcome;
}

// Reads the whole message file at path as ReadMessageFile does, in turn with the commands of
// this process that hold path's FileMutex (a SIGN of the file under the same path): never while
// one of them reads, signs or replaces it. So a VERIFY's handle on the message never meets the
// replacement of a SIGN of this process (Windows' classic rename puts no file in the place of
// one that is open), and a VERIFY that comes while such a SIGN runs reads what it wrote. It
// waits as a FileMutexHold with LockDeadline() for budget and takes no lock that other processes
// see; when the budget runs out first (the SIGNs ahead of it kept waiting that long for other
// processes), the file is read all the same.
ReadResult ReadMessageFileInTurn(const char* path, std::string* text,
                                 FileManagement& registry = ModuleFileManagement());

}  // namespace cvdk
