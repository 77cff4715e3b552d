// lock_holder.cpp -- another process for the Windows tests: takes a SIGN's lock on a message
// file, the mutex named after it, and holds it until its standard input ends.
//   lock_holder MESSAGE    prints "locked" once it holds the lock; exit status 0 when it let go,
//                          1 when it could not take the lock, 2 for a usage error
#include <cstdio>

#include "provider/message_lock.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: lock_holder MESSAGE\n", stderr);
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
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}
