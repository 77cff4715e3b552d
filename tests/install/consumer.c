/* consumer.c -- a program built against the installed module: signs a message file in memory with
 * DKIM_Sign and verifies the signed text with DKIM_Verify. Usage:
 *   consumer MESSAGE KEYFILE DOMAIN SELECTOR SENDER
 * Prints the verdict; exit status 0 only when it is pass. */
#include <cvdomainkeys.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char* ReadWholeFile(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        return NULL;
    }
    size_t size = 0;
    size_t capacity = 4096;
    char* text = malloc(capacity);
    size_t got = 0;
    while (text != NULL && (got = fread(text + size, 1, capacity - size - 1, file)) > 0) {
        size += got;
        if (capacity - size < 2) {
            char* grown = realloc(text, capacity * 2);
            if (grown == NULL) {
                free(text);
                text = NULL;
                break;
            }
            text = grown;
            capacity *= 2;
        }
    }
    fclose(file);
    if (text != NULL) {
        text[size] = '\0';
    }
    return text;
}

static char* CopyText(const char* text) {
    char* copy = malloc(strlen(text) + 1);
    if (copy != NULL) {
        strcpy(copy, text);
    }
    return copy;
}

static void FreeOptions(DKIM_OPTIONS* options) {
    free(options->domain);
    free(options->selector);
    free(options->signature);
    free(options->bodyHash);
    free(options->headerList);
    free(options->identity);
}

int main(int argc, char* argv[]) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s MESSAGE KEYFILE DOMAIN SELECTOR SENDER\n", argv[0]);
        return 2;
    }
    char* message = ReadWholeFile(argv[1]);
    char* key = ReadWholeFile(argv[2]);
    if (message == NULL || key == NULL) {
        fprintf(stderr, "consumer: cannot read %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    DKIM_OPTIONS options;
    memset(&options, 0, sizeof options);
    options.domain = CopyText(argv[3]);
    options.selector = CopyText(argv[4]);
    options.headerRelaxed = 1;
    options.bodyRelaxed = 1;
    options.useSha256 = 1;
    options.bodyLength = -1;

    char* field = NULL;
    const int32_t signedResult = DKIM_Sign(&options, message, key, &field);
    FreeOptions(&options);
    if (signedResult != 1 || field == NULL) {
        fprintf(stderr, "consumer: DKIM_Sign returned %d\n", (int)signedResult);
        return 1;
    }
    char* signedMessage = malloc(strlen(field) + strlen(message) + 1);
    if (signedMessage == NULL) {
        return 1;
    }
    strcpy(signedMessage, field);
    strcat(signedMessage, message);
    const int32_t verdict = DKIM_Verify(signedMessage, argv[3], argv[5]);
    printf("verdict %d\n", (int)verdict);
    free(signedMessage);
    free(field);
    free(key);
    free(message);
    return verdict == VerifyPass ? 0 : 1;
}
