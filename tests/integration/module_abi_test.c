/* module_abi_test.c -- a C host loads the module, calls the five entry points, frees what they
 * hand out. Arguments: module path, PEM key file, zone file, a scratch folder. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cvdomainkeys.h"

static int failures = 0;

#define CHECK(condition)                                                    \
    do {                                                                    \
        if (!(condition)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
            failures++;                                                     \
        }                                                                   \
    } while (0)

static char* ReadWhole(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        return NULL;
    }
    char* text = calloc(1, 65536);
    size_t got = fread(text, 1, 65535, file);
    text[got] = '\0';
    fclose(file);
    return text;
}

static const char kMessage[] =
    "From: Alice <alice@example.com>\r\n"
    "To: bob@example.net\r\n"
    "Subject: Hi  there\r\n"
    "\r\n"
    "Hello Bob. \r\n"
    "\r\n";

/* What DKIM_Sign must give for kMessage with the 2048-bit test key, simple/simple rsa-sha256:
 * bh= from `printf 'Hello Bob. \r\n' | openssl dgst -sha256 -binary | base64`, b= from `openssl
 * dgst -sha256 -sign test2048.pem` over the three fields and this field up to "b=;" (the first
 * row of tests/unit/dkim/signer_test.cpp). */
static const char kWantField[] =
    "DKIM-Signature: v=1; c=simple; h=From:To:Subject;\r\n"
    " d=example.com; s=test; a=rsa-sha256;\r\n"
    " bh=DdKAqCCo2D1EO2lXT39GNW9j2I2mVvzuTzC0BW6MWH8=;\r\n"
    " b=grfjyI9Va81Lgp2I6msqcof87henFzpXD2wROPTduucYAICj7d84H2HxQovPXFIua\r\n "
    "xi7Rjjs1O3PA1cldb2viEBHHNfaLrbCkTPUyInZukEwFoPbPrnFved+35NtWXsPkBlx\r\n "
    "B9Hh8y83KQXm4wf2vTV8freTVWDeSlrFU5k/qsOhisdz5ck9mhI5wuSUhd7ucQj2FJy\r\n "
    "96OwBZ2CIvz4uHYf5BJqjHy+8wax8XBe3QUWvo1u94L8pnSsrfTK9RCzk61k+XIJxUm\r\n "
    "5zpUycOcsQwK+K7WAiI3Dl51Jy2nCrbZjXf1VvLpycvsYIqVSv6IyJ7/Vo2GBh5a8S3\r\n "
    "Ph5NPupiA==;\r\n";

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: module_abi_test MODULE KEY ZONE FOLDER\n");
        return 2;
    }
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    int32_t (*initialize)(void*, void*, void*, void*) = dlsym(module, "CV_Initialize");
    int32_t (*cleanUp)(void*, void*, void*, void*) = dlsym(module, "CV_CleanUp");
    int32_t (*execute)(const char*, void*, char*, uint32_t*) = dlsym(module, "CV_Execute");
    int32_t (*sign)(DKIM_OPTIONS*, const char*, const void*, char**) = dlsym(module, "DKIM_Sign");
    int32_t (*verify)(const char*, const char*, const char*) = dlsym(module, "DKIM_Verify");
    CHECK(initialize && cleanUp && execute && sign && verify);
    if (failures > 0) {
        return 1;
    }

    char zoneSetting[4096];
    snprintf(zoneSetting, sizeof zoneSetting, "zone:%s", argv[3]);
    setenv("CVDK_DNS", zoneSetting, 1);
    setenv("CVDK_REGISTRY_FILE", "/nonexistent/registry.reg", 1);
    CHECK(initialize(NULL, NULL, NULL, NULL) == 1);

    char* key = ReadWhole(argv[2]);
    CHECK(key != NULL);
    DKIM_OPTIONS options;
    memset(&options, 0, sizeof options);
    options.domain = strdup("example.com");
    options.selector = strdup("test");
    options.useSha256 = 1;
    options.bodyLength = -1;
    char* field = NULL;
    CHECK(sign(&options, kMessage, key, &field) == 1);
    CHECK(field != NULL && strcmp(field, kWantField) == 0);
    CHECK(options.headerList != NULL && strcmp(options.headerList, "From:To:Subject") == 0);

    /* The signed message verifies in memory and through a VERIFY request on a file. */
    size_t signedLength = strlen(field) + strlen(kMessage);
    char* signedMessage = malloc(signedLength + 1);
    snprintf(signedMessage, signedLength + 1, "%s%s", field, kMessage);
    CHECK(verify(signedMessage, "example.com", "alice@example.com") == VerifyPass);

    char path[4096];
    snprintf(path, sizeof path, "%s/abi.eml", argv[4]);
    FILE* file = fopen(path, "wb");
    CHECK(file != NULL);
    if (file != NULL) {
        fwrite(signedMessage, 1, signedLength, file);
        fclose(file);
    }
    char request[8192];
    snprintf(request, sizeof request,
             "<COMMAND>VERIFY</COMMAND><FILENAME>%s</FILENAME><DOMAIN>example.com</DOMAIN>"
             "<SENDER>alice@example.com</SENDER>",
             path);
    char reply[1024];
    uint32_t replySize = sizeof reply;
    CHECK(execute(request, NULL, reply, &replySize) == 1);
    CHECK(strcmp(reply, "<RESULT>1</RESULT>") == 0);
    remove(path);

    free(options.domain);
    free(options.selector);
    free(options.headerList);
    free(field);
    free(signedMessage);
    free(key);
    CHECK(cleanUp(NULL, NULL, NULL, NULL) == 1);
    dlclose(module);
    printf("%d passed, %d failed\n", failures == 0 ? 1 : 0, failures == 0 ? 0 : 1);
    return failures == 0 ? 0 : 1;
}
