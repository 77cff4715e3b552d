/* c_host.c -- a Windows host in C, as a mail server would be written: loads the module with
 * LoadLibraryA, finds the five functions with GetProcAddress and calls them through pointers of
 * the convention that cvdomainkeys.h states, checking after every call that the stack pointer is
 * where it was (a callee of the other convention leaves it 16 or 12 bytes off).
 *   c_host MODULE sign MESSAGE KEYFILE     SIGN request for MESSAGE (a Windows path), relaxed
 *   c_host MODULE verify MESSAGE           VERIFY request; success when the verdict is 1
 *   c_host MODULE engines KEYFILE          DKIM_Sign in memory, then DKIM_Verify of the result
 *   c_host MODULE calls KEYFILE            each of the five once, none needing DNS or a file
 * The reply goes to standard output. Exit status 0 on success, 1 when the module's answer is not
 * the expected one, 2 for a usage or loading error, 3 when a call moved the stack pointer. */
#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "cvdomainkeys.h"

typedef int32_t(CVDK_CALL* HostCall)(void*, void*, void*, void*);
typedef int32_t(CVDK_CALL* ExecuteCall)(const char*, void*, char*, uint32_t*);
typedef int32_t(CVDK_CALL* SignCall)(DKIM_OPTIONS*, const char*, const void*, char**);
typedef int32_t(CVDK_CALL* VerifyCall)(const char*, const char*, const char*);

static HostCall initialize;
static HostCall cleanUp;
static ExecuteCall execute;
static SignCall sign;
static VerifyCall verify;

/* Reads the stack pointer before and after call; built without deferred pops, so a matching
 * callee leaves it as it was. */
#define CHECKED_CALL(result, call)                                                 \
    do {                                                                           \
        uintptr_t before, after;                                                   \
        __asm__ volatile("movl %%esp, %0" : "=r"(before));                         \
        (result) = call;                                                           \
        __asm__ volatile("movl %%esp, %0" : "=r"(after));                          \
        if (before != after) {                                                     \
            fprintf(stderr,                                                        \
                    "c_host: %s moved the stack pointer by %ld bytes: the module " \
                    "was built for the other calling convention\n",                \
                    #call, (long)(after - before));                                \
            exit(3);                                                               \
        }                                                                          \
    } while (0)

static int Load(const char* path) {
    HMODULE module = LoadLibraryA(path);
    if (module == NULL) {
        fprintf(stderr, "c_host: cannot load %s (error %lu)\n", path, GetLastError());
        return 0;
    }
    initialize = (HostCall)(void*)GetProcAddress(module, "CV_Initialize");
    cleanUp = (HostCall)(void*)GetProcAddress(module, "CV_CleanUp");
    execute = (ExecuteCall)(void*)GetProcAddress(module, "CV_Execute");
    sign = (SignCall)(void*)GetProcAddress(module, "DKIM_Sign");
    verify = (VerifyCall)(void*)GetProcAddress(module, "DKIM_Verify");
    if (!initialize || !cleanUp || !execute || !sign || !verify) {
        fprintf(stderr, "c_host: %s lacks one of the five plain names\n", path);
        return 0;
    }
    return 1;
}

/* One CV_Execute between CV_Initialize and CV_CleanUp; the reply is printed unchanged. */
static int32_t Execute(const char* request, char* reply, uint32_t replySize) {
    int32_t result = 0;
    int32_t initialized = 0;
    int32_t cleaned = 0;
    CHECKED_CALL(initialized, initialize(NULL, NULL, NULL, NULL));
    CHECKED_CALL(result, execute(request, NULL, reply, &replySize));
    CHECKED_CALL(cleaned, cleanUp(NULL, NULL, NULL, NULL));
    if (initialized != 1 || cleaned != 1) {
        fprintf(stderr, "c_host: CV_Initialize or CV_CleanUp did not return 1\n");
        return 0;
    }
    fputs(reply, stdout);
    return result;
}

static int Sign(const char* message, const char* keyFile) {
    char request[2048];
    static char reply[65536];
    snprintf(request, sizeof request,
             "<COMMAND>SIGN</COMMAND><FILENAME>%s</FILENAME><DOMAIN>example.com</DOMAIN>"
             "<SELECTOR>test</SELECTOR><KEYFILE>%s</KEYFILE><HEADER-CANON>relaxed</HEADER-CANON>"
             "<BODY-CANON>relaxed</BODY-CANON>",
             message, keyFile);
    const int32_t result = Execute(request, reply, sizeof reply);
    return result == 1 && strncmp(reply, "<SIGNATURE>DKIM-Signature: v=1;", 31) == 0 ? 0 : 1;
}

static int Verify(const char* message) {
    char request[1024];
    char reply[1024];
    snprintf(request, sizeof request,
             "<COMMAND>VERIFY</COMMAND><FILENAME>%s</FILENAME><DOMAIN>example.com</DOMAIN>"
             "<SENDER>alice@example.com</SENDER>",
             message);
    const int32_t result = Execute(request, reply, sizeof reply);
    return result == 1 && strcmp(reply, "<RESULT>1</RESULT>") == 0 ? 0 : 1;
}

static char* CopyOf(const char* text) {
    char* copy = malloc(strlen(text) + 1);
    if (copy != NULL) {
        strcpy(copy, text);
    }
    return copy;
}

/* The engines on a message held in memory: the record's strings are the host's heap strings,
 * the field the module hands out is released with free. With verifyToo, DKIM_Verify (which asks
 * DNS for the key) must pass what DKIM_Sign signed. */
static int Engines(const char* keyFile, int verifyToo) {
    static const char message[] =
        "From: Alice <alice@example.com>\r\nTo: bob@example.net\r\nSubject: In memory\r\n\r\n"
        "Hello Bob.\r\n";
    static char key[8192];
    FILE* file = fopen(keyFile, "r");
    if (file == NULL) {
        fprintf(stderr, "c_host: cannot open %s\n", keyFile);
        return 2;
    }
    const size_t keyLength = fread(key, 1, sizeof key - 1, file);
    fclose(file);
    key[keyLength] = '\0';

    DKIM_OPTIONS options;
    memset(&options, 0, sizeof options);
    options.domain = CopyOf("example.com");
    options.selector = CopyOf("test");
    options.useSha256 = 1;
    options.bodyLength = -1;
    char* field = NULL;
    int32_t signedOk = 0;
    CHECKED_CALL(signedOk, sign(&options, message, key, &field));
    free(options.domain);
    free(options.selector);
    free(options.headerList);
    if (signedOk != 1 || field == NULL) {
        fprintf(stderr, "c_host: DKIM_Sign returned %ld\n", (long)signedOk);
        return 1;
    }
    char* signedMessage = malloc(strlen(field) + sizeof message);
    if (signedMessage == NULL) {
        free(field);
        return 2;
    }
    strcpy(signedMessage, field);
    strcat(signedMessage, message);
    fputs(field, stdout);
    free(field);
    if (!verifyToo) {
        free(signedMessage);
        return 0;
    }
    int32_t verdict = 0;
    CHECKED_CALL(verdict, verify(signedMessage, "example.com", "alice@example.com"));
    free(signedMessage);
    printf("verdict %ld\n", (long)verdict);
    return verdict == VerifyPass ? 0 : 1;
}

/* Every function once, with answers fixed without DNS or files: what a build for another
 * convention is checked with. */
static int Calls(const char* keyFile) {
    char reply[1024];
    uint32_t replySize = sizeof reply;
    int32_t result = 0;
    CHECKED_CALL(result, initialize(NULL, NULL, NULL, NULL));
    if (result != 1) {
        return 1;
    }
    /* No command: refused after the console line, with an empty reply. */
    CHECKED_CALL(result, execute("<FILENAME></FILENAME>", NULL, reply, &replySize));
    if (result != 0 || reply[0] != '\0') {
        return 1;
    }
    CHECKED_CALL(result, verify(NULL, "example.com", "alice@example.com"));
    if (result != VerifyUnusable) {
        return 1;
    }
    const int engines = Engines(keyFile, 0);
    CHECKED_CALL(result, cleanUp(NULL, NULL, NULL, NULL));
    return engines == 0 && result == 1 ? 0 : 1;
}

int main(int argc, char* argv[]) {
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 3 || !Load(argv[1])) {
        fprintf(stderr,
                "usage: c_host MODULE sign MESSAGE KEYFILE | verify MESSAGE | "
                "engines KEYFILE | calls KEYFILE\n");
        return 2;
    }
    if (strcmp(argv[2], "sign") == 0 && argc == 5) {
        return Sign(argv[3], argv[4]);
    }
    if (strcmp(argv[2], "verify") == 0 && argc == 4) {
        return Verify(argv[3]);
    }
    if (strcmp(argv[2], "engines") == 0 && argc == 4) {
        return Engines(argv[3], 1);
    }
    if (strcmp(argv[2], "calls") == 0 && argc == 4) {
        return Calls(argv[3]);
    }
    fprintf(stderr, "c_host: unknown command\n");
    return 2;
}
