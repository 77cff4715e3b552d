/* module_reload.c -- a host that loads, uses and unloads the module again and again, as a mail
 * server reloads its provider: after CV_CleanUp and FreeLibrary the module must be gone while the
 * host's worker thread that signed and verified through it lives on; the next load must read
 * "DNS Lookup Flags" afresh; and load after load must leave the process's handles and working set
 * where they were, but for what this build's runtime itself costs per load.
 *   module_reload MODULE RUNTIME_ONLY_MODULE KEY2048 KEY4096
 * MODULE is copied into a folder of the test's own, so that it can be deleted and replaced there.
 * RUNTIME_ONLY_MODULE is a module of nothing but the same static runtime (runtime_only.cpp): it
 * shows the runtime's own cost of a load. Run inside private_dns.sh, whose NSD serves
 * test._domainkey.example.com (test2048) and big._domainkey.example.com (test4096,
 * module_reload.zone). Prints one line per check; exit status 0 when all hold, 1 when one fails,
 * 2 for a usage or set-up error. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* windows.h first, as the other Windows headers build on its types. */
/* clang-format off */
#include <windows.h>
#include <psapi.h>
#include <winternl.h>
/* clang-format on */

#include "cvdomainkeys.h"

typedef int32_t(CVDK_CALL* HostCall)(void*, void*, void*, void*);
typedef int32_t(CVDK_CALL* ExecuteCall)(const char*, void*, char*, uint32_t*);

/* What this build's runtime costs per load on its own, which no module of it can give back
 * (runtime_only.cpp shows it): libgcc registers the module's unwind tables as it is loaded, under
 * a pthread_once of winpthreads, and that has winpthreads make its record of the loading thread,
 * with an event and a duplicate of the thread's handle (and one of the process's TLS indexes).
 * winpthreads releases the record when that thread ends while the module is loaded, never when
 * the module is unloaded. */
enum { kRuntimeHandlesPerLoad = 2 };
/* The record (184 bytes), its entry in winpthreads' list of threads and the heap's headers: 0.5 KB
 * a load under Wine 8, rounded up. (A load of the runtime alone keeps 4.5 KB: also libstdc++'s
 * emergency pool for exceptions, which the module gives back as it is unloaded.) */
enum { kRuntimeBytesPerLoad = 1024 };
/* Pages that come and go with the heap's and the loader's own bookkeeping, whatever the module
 * does: a few pages in all, not a few a cycle. */
enum { kMemorySlack = 64 * 1024 };

enum { kWarmUpCycles = 10, kMeasuredCycles = 200, kRuntimeCycles = 100 };

enum { kNoVerdict = -100 };

static int failures;

static void Check(int holds, const char* what) {
    printf("%s: %s\n", holds ? "ok" : "FAIL", what);
    fflush(stdout);
    if (!holds) {
        failures++;
    }
}

/* SystemExtendedHandleInformation: every handle of every process, with its owner's ID. Windows
 * and Wine both answer it; GetProcessHandleCount is a stub under Wine (always 0). */
typedef struct {
    PVOID object;
    ULONG_PTR processId;
    ULONG_PTR handleValue;
    ULONG grantedAccess;
    USHORT creatorBackTraceIndex;
    USHORT objectTypeIndex;
    ULONG handleAttributes;
    ULONG reserved;
} HandleEntry;
typedef struct {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry handles[1];
} HandleTable;
typedef NTSTATUS(NTAPI* QuerySystemCall)(ULONG, PVOID, ULONG, PULONG);
enum { kSystemExtendedHandleInformation = 64 };
#define kInfoLengthMismatch ((NTSTATUS)0xC0000004L)

static ULONG_PTR CountOwnHandles(void) {
    static QuerySystemCall query;
    if (query == NULL) {
        query = (QuerySystemCall)(void*)GetProcAddress(GetModuleHandleA("ntdll.dll"),
                                                       "NtQuerySystemInformation");
    }
    ULONG size = 256 * 1024;
    for (;;) {
        HandleTable* table = malloc(size);
        if (table == NULL || query == NULL) {
            fprintf(stderr, "module_reload: cannot list the handles\n");
            exit(2);
        }
        ULONG needed = 0;
        const NTSTATUS status = query(kSystemExtendedHandleInformation, table, size, &needed);
        if (status == kInfoLengthMismatch) {
            free(table);
            size *= 2;
            continue;
        }
        if (status < 0) {
            fprintf(stderr, "module_reload: NtQuerySystemInformation failed (%lx)\n",
                    (unsigned long)status);
            exit(2);
        }
        const ULONG_PTR self = GetCurrentProcessId();
        ULONG_PTR own = 0;
        for (ULONG_PTR i = 0; i < table->count; ++i) {
            own += table->handles[i].processId == self;
        }
        free(table);
        return own;
    }
}

typedef struct {
    ULONG_PTR handles;
    DWORD handleCount; /* GetProcessHandleCount, where it counts */
    SIZE_T workingSet;
    SIZE_T committed; /* the private bytes: PagefileUsage, as Wine fills no PrivateUsage */
} Usage;

static Usage MeasureUsage(void) {
    Usage usage;
    memset(&usage, 0, sizeof usage);
    usage.handles = CountOwnHandles();
    GetProcessHandleCount(GetCurrentProcess(), &usage.handleCount);
    PROCESS_MEMORY_COUNTERS counters;
    memset(&counters, 0, sizeof counters);
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        fprintf(stderr, "module_reload: cannot read the process's memory counters\n");
        exit(2);
    }
    usage.workingSet = counters.WorkingSetSize;
    usage.committed = counters.PagefileUsage;
    return usage;
}

static long long Grown(SIZE_T before, SIZE_T after) {
    return (long long)after - (long long)before;
}

typedef struct {
    HMODULE handle;
    HostCall initialize;
    HostCall cleanUp;
    ExecuteCall execute;
} Module;

static int Load(const char* path, Module* module) {
    memset(module, 0, sizeof *module);
    module->handle = LoadLibraryA(path);
    if (module->handle == NULL) {
        fprintf(stderr, "module_reload: cannot load %s (error %lu)\n", path, GetLastError());
        return 0;
    }
    module->initialize = (HostCall)(void*)GetProcAddress(module->handle, "CV_Initialize");
    module->cleanUp = (HostCall)(void*)GetProcAddress(module->handle, "CV_CleanUp");
    module->execute = (ExecuteCall)(void*)GetProcAddress(module->handle, "CV_Execute");
    return module->initialize != NULL && module->cleanUp != NULL && module->execute != NULL &&
           module->initialize(NULL, NULL, NULL, NULL) == 1;
}

/* CV_CleanUp, then FreeLibrary: how a host lets the module go. */
static int Unload(Module* module) {
    const int cleaned = module->cleanUp(NULL, NULL, NULL, NULL) == 1;
    return FreeLibrary(module->handle) && cleaned;
}

/* One request at a time, run on the worker: the message file, the key to sign with (NULL: only
 * verify), and what came back. */
typedef struct {
    const Module* module;
    const char* file;
    const char* selector;
    const char* keyFile;
    int signedOk;
    int verdict;
} Job;

static Job* job;
static HANDLE jobReady;
static HANDLE jobDone;

static const char kMessage[] =
    "From: Alice <alice@example.com>\r\nTo: bob@example.net\r\nSubject: Reloaded\r\n"
    "Message-ID: <reload@example.com>\r\n\r\nThe module came and went.\r\n";

static int WriteMessage(const char* path) {
    FILE* file = fopen(path, "wb");
    if (file == NULL) {
        return 0;
    }
    const int written = fwrite(kMessage, 1, sizeof kMessage - 1, file) == sizeof kMessage - 1;
    return fclose(file) == 0 && written;
}

static int Sign(const Job* work) {
    char request[2048];
    static char reply[65536];
    uint32_t replySize = sizeof reply;
    snprintf(request, sizeof request,
             "<COMMAND>SIGN</COMMAND><FILENAME>%s</FILENAME><DOMAIN>example.com</DOMAIN>"
             "<SELECTOR>%s</SELECTOR><KEYFILE>%s</KEYFILE><HEADER-CANON>relaxed</HEADER-CANON>"
             "<BODY-CANON>relaxed</BODY-CANON>",
             work->file, work->selector, work->keyFile);
    return WriteMessage(work->file) &&
           work->module->execute(request, NULL, reply, &replySize) == 1 &&
           strncmp(reply, "<SIGNATURE>DKIM-Signature: v=1;", 31) == 0;
}

/* The verdict of a VERIFY request, or kNoVerdict when the reply holds none. */
static int Verify(const Job* work) {
    char request[1024];
    char reply[1024];
    uint32_t replySize = sizeof reply;
    snprintf(request, sizeof request,
             "<COMMAND>VERIFY</COMMAND><FILENAME>%s</FILENAME><DOMAIN>example.com</DOMAIN>"
             "<SENDER>alice@example.com</SENDER>",
             work->file);
    int verdict = kNoVerdict;
    if (work->module->execute(request, NULL, reply, &replySize) != 1 ||
        sscanf(reply, "<RESULT>%d</RESULT>", &verdict) != 1) {
        return kNoVerdict;
    }
    return verdict;
}

/* The host's worker thread, which outlives every load: runs each job it is handed, until it is
 * handed none. */
static DWORD WINAPI Worker(void* unused) {
    (void)unused;
    for (;;) {
        WaitForSingleObject(jobReady, INFINITE);
        if (job == NULL) {
            return 0;
        }
        job->signedOk = job->keyFile == NULL || Sign(job);
        job->verdict = job->signedOk ? Verify(job) : kNoVerdict;
        SetEvent(jobDone);
    }
}

static void RunOnWorker(Job* work) {
    job = work;
    SetEvent(jobReady);
    WaitForSingleObject(jobDone, INFINITE);
}

static char folder[MAX_PATH];
static char modulePath[MAX_PATH];
static char smallFile[MAX_PATH];
static char bigFile[MAX_PATH];

/* The module leaves with FreeLibrary while the thread that signed and verified through it lives,
 * and its file can then be deleted and put back, as an administrator replaces it. */
static void LeavesWhileItsWorkerLives(const char* source, const char* key2048, HANDLE worker) {
    Module module;
    if (!Load(modulePath, &module)) {
        Check(0, "the module loads");
        return;
    }
    Job work = {&module, smallFile, "test", key2048, 0, kNoVerdict};
    RunOnWorker(&work);
    Check(work.signedOk && work.verdict == VerifyPass, "the worker signs and verifies: verdict 1");
    Check(module.cleanUp(NULL, NULL, NULL, NULL) == 1 &&
              module.initialize(NULL, NULL, NULL, NULL) == 1,
          "CV_CleanUp and CV_Initialize again return 1");
    Job again = {&module, smallFile, "test", NULL, 0, kNoVerdict};
    RunOnWorker(&again);
    Check(again.verdict == VerifyPass, "after CV_CleanUp and CV_Initialize it still verifies");
    Check(!DeleteFileA(modulePath), "while loaded, the module's file cannot be deleted");
    Check(Unload(&module), "CV_CleanUp and FreeLibrary succeed");
    Check(WaitForSingleObject(worker, 0) == WAIT_TIMEOUT, "the worker thread still lives");
    Check(GetModuleHandleA(modulePath) == NULL, "the module is no longer mapped");
    Check(DeleteFileA(modulePath) && CopyFileA(source, modulePath, TRUE),
          "its file is deleted and put back");
}

static int SetLookupFlags(DWORD flags) {
    HKEY key = NULL;
    /* The 32-bit view, which a 32-bit module reads, also on 64-bit Windows. */
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Corvane", 0, NULL, 0,
                        KEY_SET_VALUE | KEY_WOW64_32KEY, NULL, &key, NULL) != ERROR_SUCCESS) {
        return 0;
    }
    const LONG status =
        RegSetValueExA(key, "DNS Lookup Flags", 0, REG_DWORD, (const BYTE*)&flags, sizeof flags);
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

static void DeleteLookupFlags(void) {
    RegDeleteKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Corvane", KEY_WOW64_32KEY, 0);
    RegDeleteKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane", KEY_WOW64_32KEY, 0);
}

/* One load: VERIFY of the message signed with the 4096-bit key, whose record is too large for a
 * UDP answer, on the worker that outlives the loads. */
static int VerdictOfOneLoad(void) {
    Module module;
    if (!Load(modulePath, &module)) {
        return kNoVerdict;
    }
    Job work = {&module, bigFile, "big", NULL, 0, kNoVerdict};
    RunOnWorker(&work);
    return Unload(&module) ? work.verdict : kNoVerdict;
}

/* Each load reads "DNS Lookup Flags" once: a value changed between loads is the next load's.
 * With 0x1 the client takes the cut-off UDP answer as it is, which lacks the record (a temporary
 * failure); with 0 it asks again over TCP and finds the key. In this order, as Wine's resolver
 * keeps a thread's TCP for its later queries. */
static void AReloadReadsTheFlagsAgain(const char* key4096) {
    Module module;
    if (!Load(modulePath, &module)) {
        Check(0, "the module loads");
        return;
    }
    Job work = {&module, bigFile, "big", key4096, 0, kNoVerdict};
    RunOnWorker(&work);
    Check(work.signedOk && Unload(&module), "the worker signs with the 4096-bit key");

    Check(SetLookupFlags(0x1), "\"DNS Lookup Flags\" set to 0x1");
    Check(VerdictOfOneLoad() == VerifyTempError,
          "the next load takes the cut-off answer: verdict -1");
    Check(SetLookupFlags(0x0), "\"DNS Lookup Flags\" set to 0");
    Check(VerdictOfOneLoad() == VerifyPass, "the load after it asks over TCP: verdict 1");
    DeleteLookupFlags();
}

static int RuntimeCycle(const char* runtimeOnly) {
    Module module;
    return Load(runtimeOnly, &module) && Unload(&module);
}

/* One load of the module: the worker signs a message and verifies it. */
static int ModuleCycle(const char* key2048) {
    Module module;
    if (!Load(modulePath, &module)) {
        return 0;
    }
    Job work = {&module, smallFile, "test", key2048, 0, kNoVerdict};
    RunOnWorker(&work);
    return Unload(&module) && work.signedOk && work.verdict == VerifyPass;
}

static void PrintGrowth(const char* what, const Usage* before, const Usage* after, int cycles) {
    printf(
        "%s over %d cycles: handles %lu -> %lu, working set %lu -> %lu KB, private %lu -> %lu "
        "KB\n",
        what, cycles, (unsigned long)before->handles, (unsigned long)after->handles,
        (unsigned long)(before->workingSet / 1024), (unsigned long)(after->workingSet / 1024),
        (unsigned long)(before->committed / 1024), (unsigned long)(after->committed / 1024));
}

/* Load after load, the module adds nothing to the runtime's own cost: measured after a warm-up
 * (the first loads bring the system's DLLs, the DNS client and CNG into the process for good). */
static void CyclesStayFlat(const char* runtimeOnly, const char* key2048) {
    for (int cycle = 0; cycle < kWarmUpCycles; ++cycle) {
        RuntimeCycle(runtimeOnly);
    }
    const Usage runtimeBefore = MeasureUsage();
    int runtimeOk = 1;
    for (int cycle = 0; cycle < kRuntimeCycles; ++cycle) {
        runtimeOk &= RuntimeCycle(runtimeOnly);
    }
    const Usage runtimeAfter = MeasureUsage();
    PrintGrowth("the runtime alone", &runtimeBefore, &runtimeAfter, kRuntimeCycles);
    Check(runtimeOk, "the runtime-only module loads and unloads");
    Check(runtimeAfter.handles - runtimeBefore.handles <=
              (ULONG_PTR)kRuntimeHandlesPerLoad * kRuntimeCycles,
          "the runtime alone keeps at most 2 handles a load");

    for (int cycle = 0; cycle < kWarmUpCycles; ++cycle) {
        ModuleCycle(key2048);
    }
    const Usage before = MeasureUsage();
    int cyclesOk = 1;
    for (int cycle = 0; cycle < kMeasuredCycles; ++cycle) {
        cyclesOk &= ModuleCycle(key2048);
    }
    const Usage after = MeasureUsage();
    PrintGrowth("the module", &before, &after, kMeasuredCycles);
    Check(cyclesOk, "every cycle signs, and verifies with verdict 1");
    Check(GetModuleHandleA(modulePath) == NULL, "after the cycles the module is not mapped");
    const ULONG_PTR handleAllowance = (ULONG_PTR)kRuntimeHandlesPerLoad * kMeasuredCycles;
    Check(after.handles - before.handles <= handleAllowance,
          "the module keeps no handle beyond the runtime's 2 a load");
    if (before.handleCount != 0) { /* Windows itself; Wine's count is always 0 */
        Check(after.handleCount - before.handleCount <= handleAllowance,
              "GetProcessHandleCount agrees");
    }
    const long long bytesAllowance =
        (long long)kRuntimeBytesPerLoad * kMeasuredCycles + kMemorySlack;
    Check(Grown(before.workingSet, after.workingSet) <= bytesAllowance,
          "the working set grows by no more than the runtime's own cost");
    Check(Grown(before.committed, after.committed) <= bytesAllowance, "nor do the private bytes");
}

static int MakeFolder(void) {
    char temporary[MAX_PATH];
    if (GetTempPathA(sizeof temporary, temporary) == 0) {
        return 0;
    }
    snprintf(folder, sizeof folder, "%smodule_reload-%lu", temporary, GetCurrentProcessId());
    snprintf(modulePath, sizeof modulePath, "%s\\CVDomainKeys.dll", folder);
    snprintf(smallFile, sizeof smallFile, "%s\\small.eml", folder);
    snprintf(bigFile, sizeof bigFile, "%s\\big.eml", folder);
    return CreateDirectoryA(folder, NULL) != 0;
}

static void RemoveFolder(void) {
    DeleteFileA(modulePath);
    DeleteFileA(smallFile);
    DeleteFileA(bigFile);
    RemoveDirectoryA(folder);
}

int main(int argc, char* argv[]) {
    if (argc != 5) {
        fprintf(stderr, "usage: module_reload MODULE RUNTIME_ONLY_MODULE KEY2048 KEY4096\n");
        return 2;
    }
    if (!MakeFolder() || !CopyFileA(argv[1], modulePath, TRUE)) {
        fprintf(stderr, "module_reload: cannot copy %s into a folder of its own\n", argv[1]);
        return 2;
    }
    DeleteLookupFlags();
    jobReady = CreateEventA(NULL, FALSE, FALSE, NULL);
    jobDone = CreateEventA(NULL, FALSE, FALSE, NULL);
    HANDLE worker = CreateThread(NULL, 0, Worker, NULL, 0, NULL);
    if (jobReady == NULL || jobDone == NULL || worker == NULL) {
        fprintf(stderr, "module_reload: cannot start the worker thread\n");
        return 2;
    }

    LeavesWhileItsWorkerLives(argv[1], argv[3], worker);
    AReloadReadsTheFlagsAgain(argv[4]);
    CyclesStayFlat(argv[2], argv[3]);

    job = NULL;
    SetEvent(jobReady);
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
    DeleteLookupFlags();
    RemoveFolder();
    return failures == 0 ? 0 : 1;
}
