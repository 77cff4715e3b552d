/* small_stack_host.c -- a host whose worker threads have small stacks: CV_Execute signs and
 * verifies a message with no more than STACK_BYTES of stack left below it, as on a thread that a
 * mail server running many workers creates with a reservation of that size. A module that needs
 * more stack than that ends the process with a stack overflow instead of answering.
 *   small_stack_host MODULE KEYFILE STACK_BYTES
 * The message is written to a file of its own in the temporary folder and removed afterwards;
 * its key is test._domainkey.example.com, so the VERIFY needs the DNS of private_dns.sh.
 * Exit status 0 when the SIGN gave a signature and the VERIFY the verdict 1, 1 when either
 * answered otherwise, 2 for a usage, loading or file error. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "cvdomainkeys.h"

typedef int32_t(CVDK_CALL* ExecuteCall)(const char*, void*, char*, uint32_t*);

static ExecuteCall execute;
static char messagePath[MAX_PATH];
static const char* keyPath;
/* The host's buffers are its own business; only the module's stack use is on trial. */
static char request[4096];
static char reply[CVDK_REPLY_SIZE];
static int32_t signResult;
static int32_t verifyResult;
static char signReply[CVDK_REPLY_SIZE];

static SIZE_T stackBytes;

static __attribute__((noinline)) void Run(void) {
    uint32_t replySize = sizeof reply;
    snprintf(request, sizeof request,
             "<COMMAND>SIGN</COMMAND><FILENAME>%s</FILENAME><DOMAIN>example.com</DOMAIN>"
             "<SELECTOR>test</SELECTOR><KEYFILE>%s</KEYFILE><HEADER-CANON>relaxed</HEADER-CANON>",
             messagePath, keyPath);
    signResult = execute(request, NULL, reply, &replySize);
    strcpy(signReply, reply);
    snprintf(request, sizeof request,
             "<COMMAND>VERIFY</COMMAND><FILENAME>%s</FILENAME><DOMAIN>example.com</DOMAIN>"
             "<SENDER>alice@example.com</SENDER>",
             messagePath);
    replySize = sizeof reply;
    verifyResult = execute(request, NULL, reply, &replySize);
}

/* Windows gives the thread the reservation asked for, rounded up to 64 KiB; Wine gives at least
 * 1 MiB whatever is asked. So the worker first takes for itself all but stackBytes of what lies
 * between here and the end of the reservation, and Run's frames start below that. */
static DWORD WINAPI Worker(void* unused) {
    MEMORY_BASIC_INFORMATION region;
    char here = 0;
    (void)unused;
    if (VirtualQuery(&here, &region, sizeof region) == 0) {
        return 1;
    }
    const SIZE_T below = (SIZE_T)(&here - (char*)region.AllocationBase);
    if (below > stackBytes) {
        volatile char* taken = __builtin_alloca(below - stackBytes);
        taken[0] = here;
    }
    Run();
    return 0;
}

static int WriteMessage(void) {
    static const char message[] =
        "From: Alice <alice@example.com>\r\nTo: bob@example.net\r\nSubject: Small stacks\r\n\r\n"
        "Hello Bob.\r\n";
    char folder[MAX_PATH];
    const DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length >= sizeof folder) {
        return 0;
    }
    snprintf(messagePath, sizeof messagePath, "%scvdk-small-stack-%lu.eml", folder,
             (unsigned long)GetCurrentProcessId());
    FILE* file = fopen(messagePath, "wb");
    if (file == NULL) {
        return 0;
    }
    const size_t written = fwrite(message, 1, sizeof message - 1, file);
    return fclose(file) == 0 && written == sizeof message - 1;
}

int main(int argc, char* argv[]) {
    if (argc != 4) {
        fprintf(stderr, "usage: small_stack_host MODULE KEYFILE STACK_BYTES\n");
        return 2;
    }
    HMODULE module = LoadLibraryA(argv[1]);
    execute = module ? (ExecuteCall)(void*)GetProcAddress(module, "CV_Execute") : NULL;
    if (execute == NULL) {
        fprintf(stderr, "small_stack_host: cannot load CV_Execute from %s\n", argv[1]);
        return 2;
    }
    keyPath = argv[2];
    stackBytes = (SIZE_T)strtoul(argv[3], NULL, 10);
    if (!WriteMessage()) {
        fprintf(stderr, "small_stack_host: cannot write the message file\n");
        return 2;
    }
    /* The size is the whole reservation, not only what is committed at first. */
    HANDLE worker =
        CreateThread(NULL, stackBytes, Worker, NULL, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    if (worker == NULL) {
        fprintf(stderr, "small_stack_host: CreateThread failed (%lu)\n", GetLastError());
        DeleteFileA(messagePath);
        return 2;
    }
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
    DeleteFileA(messagePath);
    printf("SIGN %ld %.60s...\nVERIFY %ld %s\n", (long)signResult, signReply, (long)verifyResult,
           reply);
    const int signed_ =
        signResult == 1 && strncmp(signReply, "<SIGNATURE>DKIM-Signature:", 26) == 0;
    const int verified = verifyResult == 1 && strcmp(reply, "<RESULT>1</RESULT>") == 0;
    return signed_ && verified ? 0 : 1;
}
