// file_management.cpp -- the process-wide registry of per-file locks that SIGN commands take.
#include "provider/file_management.h"

#include <utility>

namespace cvdk {
namespace {

// A namespace-scope object, so it exists from the moment the module is loaded (a command may
// come before CV_Initialize) and is released with the module.
FileManagement fileManagement;

}  // namespace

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

FileMutexHold::FileMutexHold(FileManagement& registry, std::string path)
    : registry_(registry), path_(std::move(path)), fileMutex_(registry_.Acquire(path_)) {
    fileMutex_->mutex.lock();
}

FileMutexHold::~FileMutexHold() {
    fileMutex_->mutex.unlock();
    registry_.Release(path_, &fileMutex_);
}

}  // namespace cvdk
