// file_management.h -- the process-wide registry of per-file locks that SIGN commands take.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace cvdk {

using Mutex = std::mutex;

// The registry's reference-counting pointers: a command holds its file's lock through an
// UnknownPtr; the registry itself keeps only an UnknownWeakPtr, so a lock that no command holds
// is gone, and the registry never grows beyond the files being signed at this moment.
template <typename T>
using UnknownPtr = std::shared_ptr<T>;
template <typename T>
using UnknownWeakPtr = std::weak_ptr<T>;

// The lock of one message file, shared by all commands of this process that name it.
struct FileMutex {
    Mutex mutex;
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
// command of this process that names the same path gets past its own FileMutexHold.
class FileMutexHold {
public:
    FileMutexHold(FileManagement& registry, std::string path);
    FileMutexHold(const FileMutexHold&) = delete;
    FileMutexHold& operator=(const FileMutexHold&) = delete;
    ~FileMutexHold();

private:
    FileManagement& registry_;
    std::string path_;
    UnknownPtr<FileMutex> fileMutex_;
};

}  // namespace cvdk
