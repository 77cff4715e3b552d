// lock_holder.cpp -- another process for the Windows tests: takes a SIGN's lock on a message
// file, the mutex named after it, or holds the file open as another program would, until its
// standard input ends.
//   lock_holder MESSAGE              prints "locked" once it holds the lock
//   lock_holder --open SHARE MESSAGE opens MESSAGE for reading, letting others do what SHARE
//                                    lists ("-" nothing; r read, w write, d delete), and prints
//                                    "opened" once it is open
// Exit status 0 when it let go, 1 when it could not take the lock or open the file, 2 for a
// usage error.
#include <cstdio>
#include <cstring>
#include <windows.h>

#include "provider/message_lock.h"

namespace {

// The share mode that letters such as "rd" stand for; false on any other letter.
bool ShareModeOf(const char* letters, DWORD* share) {
    *share = 0;
    if (std::strcmp(letters, "-") == 0) {
        return true;
    }
    for (const char* letter = letters; *letter != '\0'; ++letter) {
        switch (*letter) {
            case 'r':
                *share |= FILE_SHARE_READ;
                break;
            case 'w':
                *share |= FILE_SHARE_WRITE;
                break;
            case 'd':
                *share |= FILE_SHARE_DELETE;
                break;
            default:
                return false;
        }
    }
    return *letters != '\0';
}

void WaitForInputEnd() {
    while (std::fgetc(stdin) != EOF) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    DWORD share = 0;
    if (argc == 4 && std::strcmp(argv[1], "--open") == 0 && ShareModeOf(argv[2], &share)) {
        const HANDLE file = CreateFileA(argv[3], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return 1;
        }
        std::fputs("opened\n", stdout);
        std::fflush(stdout);
        WaitForInputEnd();
        CloseHandle(file);
        return 0;
    }
    if (argc != 2) {
        std::fputs("usage: lock_holder MESSAGE | lock_holder --open SHARE MESSAGE\n", stderr);
        return 2;
    }
    cvdk::MessageLock lock;
    if (lock.Lock(argv[1]) != cvdk::LockResult::kLocked) {
        return 1;
    }
    // As a SIGN does once it has read the message: the file closed, the mutex still held.
    lock.FinishReading();
    std::fputs("locked\n", stdout);
    std::fflush(stdout);
    WaitForInputEnd();
    return 0;
}
